#pragma once

// Sharing the own position live with a chat. None has a reply.

#include <cstdint>
#include <string>

#include "tessarin_core/models/ids.hpp"

namespace tessarin_app::commands::messages {

// Starts (or replaces) the chat's running share.
struct StartLiveLocationRequested {
  tessarin_core::models::ChatId chat_id;
  std::string session_id;
  double latitude = 0.0;
  double longitude = 0.0;
  // Unix seconds.
  std::int64_t expires_ts = 0;
  bool is_group = false;
  bool simulated = false;
};

// A new position for the chat's running share.
struct PublishLiveLocationRequested {
  tessarin_core::models::ChatId chat_id;
  double latitude = 0.0;
  double longitude = 0.0;
};

struct StopLiveLocationRequested {
  tessarin_core::models::ChatId chat_id;
};

}  // namespace tessarin_app::commands::messages
