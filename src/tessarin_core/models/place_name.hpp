#pragma once

// A readable name for a coordinate, as the command layer answers a place-name lookup. Part of
// tessarin_core::models.

#include <string>

namespace tessarin_core::models {

struct PlaceNamePayload {
  // The coordinate of the lookup, echoed unchanged (degrees).
  double latitude = 0.0;
  double longitude = 0.0;
  // The whole label; empty when no name was found.
  std::string label;
  // The label split at its first ", ": the part before and the rest.
  std::string primary;
  std::string secondary;

  bool operator==(const PlaceNamePayload&) const = default;
};

}  // namespace tessarin_core::models
