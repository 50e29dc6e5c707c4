#pragma once

// What the session tells about the account's server: the extensions it offers, the
// preconditions of push notifications, and its software and contact addresses.

#include "tessarin_core/models/payloads.hpp"
#include "tessarin_core/models/push.hpp"

namespace tessarin_session::actor::messages {

struct RequestProviderFeatureSupport {
  using Reply = tessarin_core::models::ProviderFeatureSupport;
};

struct RequestPushPreconditions {
  using Reply = tessarin_core::models::PushPreconditionResult;
};

// Asks the server for its software version and contact addresses and stores them.
struct RequestServerInfo {
  using Reply = tessarin_core::models::ServerInfoSummary;
};

}  // namespace tessarin_session::actor::messages
