/*
 * Builds the one-line place name of a GeoLocation from its locality, region and country.
 */
#include "tessarin_core/models/records.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace tessarin_core::models {

std::string GeoLocation::place_label() const {
  std::vector<std::string_view> parts;
  for (const std::string* part : {&locality, &region, &country}) {
    auto trimmed = base::trim_white_space(*part);
    // The comparison follows the trimming: "Berlin", " Berlin" and "Germany" give "Berlin,
    // Germany".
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
