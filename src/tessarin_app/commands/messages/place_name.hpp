#pragma once

// Reverse geocoding of one coordinate for the user interface.

#include "tessarin_core/models/place_name.hpp"

namespace tessarin_app::commands::messages {

// The full place label of a coordinate, or with `city` a coarse "city, country" label.
struct ResolvePlaceName {
  double latitude = 0.0;
  double longitude = 0.0;
  bool city = false;
  using Reply = tessarin_core::models::PlaceNamePayload;
};

}  // namespace tessarin_app::commands::messages
