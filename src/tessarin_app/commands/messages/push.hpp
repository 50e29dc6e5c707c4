#pragma once

// The push registration's inputs from the interface. Neither has a reply.

#include <string>

namespace tessarin_app::commands::messages {

// A push token became available: register it.
struct RegisterPushTokenRequested {
  std::string token;
};

struct SetPushNotificationsEnabledRequested {
  bool enabled = false;
};

}  // namespace tessarin_app::commands::messages
