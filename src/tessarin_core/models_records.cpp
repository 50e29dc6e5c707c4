/*
 * Composes the readable place name of a GeoLocation out of its locality, region and country.
 */
#include "tessarin_core/models_records.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tessarin_core/whitespace.hpp"

namespace tessarin_core::models {

std::string GeoLocation::place_label() const {
  std::vector<std::string_view> parts;
  for (const std::string* part : {&locality, &region, &country}) {
    auto trimmed = whitespace::trim(*part);
    // Only whole parts that are equal count as repeats: "York" and "New York" both stay.
    if (!trimmed.empty() && std::ranges::find(parts, trimmed) == parts.end()) {
      parts.push_back(trimmed);
    }
  }
  std::string label;
  for (auto part : parts) {
    if (!label.empty()) label += ", ";
    label += part;
  }
  return label;
}

}  // namespace tessarin_core::models
