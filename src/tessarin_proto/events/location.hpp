#pragma once

// Events of live locations, contacts' locations and the own device's position.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/models/live_location.hpp"

namespace tessarin_proto::events {

// A point in degrees.
struct Position {
  double latitude = 0.0;
  double longitude = 0.0;
};

// A live-location session moved, or stopped (no position).
struct LiveLocationUpdated {
  static constexpr std::string_view kName = "LiveLocationUpdated";
  std::string chat_id;
  std::string session_id;
  std::optional<Position> position;
};

// A contact's shared location changed; no position when none is held.
struct ContactLocationUpdated {
  static constexpr std::string_view kName = "ContactLocationUpdated";
  std::string jid;
  std::optional<Position> position;
  // Empty when there is none.
  std::string label;
};

// The own running live-location sessions.
struct LiveLocationSessionsChanged {
  static constexpr std::string_view kName = "LiveLocationSessionsChanged";
  std::vector<tessarin_core::models::LiveLocationSessionRef> sessions;
};

struct DevicePositionFix {
  static constexpr std::string_view kName = "DevicePositionFix";
  double latitude = 0.0;
  double longitude = 0.0;
  // Metres; absent when the source gave none.
  std::optional<double> accuracy;
};

struct DevicePositionUnavailable {
  static constexpr std::string_view kName = "DevicePositionUnavailable";
  std::string reason;
};

// The background position fix started.
struct AmbientLocationFixStarted {
  static constexpr std::string_view kName = "AmbientLocationFixStarted";
};

struct AmbientLocationFixFinished {
  static constexpr std::string_view kName = "AmbientLocationFixFinished";
  // Present when the fix failed.
  std::optional<std::string> error;
};

// The published own location was cleared.
struct AmbientLocationCleared {
  static constexpr std::string_view kName = "AmbientLocationCleared";
};

// The contacts who receive the own location.
struct LocationRecipientsChanged {
  static constexpr std::string_view kName = "LocationRecipientsChanged";
  std::vector<std::string> jids;
};

}  // namespace tessarin_proto::events
