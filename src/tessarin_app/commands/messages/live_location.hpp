#pragma once

// Live-location sessions as the user interface lists them.

#include <vector>

#include "tessarin_core/models/live_location.hpp"

namespace tessarin_app::commands::messages {

// The running sessions whose expiry lies in the future, in no particular order.
struct RequestLiveLocationSessions {
  using Reply = std::vector<tessarin_core::models::LiveLocationSessionRef>;
};

}  // namespace tessarin_app::commands::messages
