#pragma once

// A running live-location session as the user interface lists it. Part of
// tessarin_core::models.

#include <cstdint>

#include "tessarin_core/models/ids.hpp"

namespace tessarin_core::models {

// One unexpired live-location session of the own account; it carries no session id.
struct LiveLocationSessionRef {
  ChatId chat;
  // Unix seconds.
  std::int64_t expires_ts = 0;
  // Degrees.
  double latitude = 0.0;
  double longitude = 0.0;
  bool simulated = false;

  bool operator==(const LiveLocationSessionRef&) const = default;
};

}  // namespace tessarin_core::models
