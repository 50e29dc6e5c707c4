#pragma once

// For headers that only hold events (lists, shared handles) without looking into them.

namespace tessarin_proto::events {

class AppEvent;

}  // namespace tessarin_proto::events
