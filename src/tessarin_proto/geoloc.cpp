/*
 * Converts between XMPP location elements, the shared location record and the text of geo: URIs.
 * Reading an element and reading a URI put the parsed numbers through one range check, so both
 * accept the same positions; writing does no such check, and coarsening clamps instead. The
 * functions share no state and can be called in any order.
 */
#include "tessarin_proto/geoloc.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace tessarin_proto::geoloc {

namespace {

using tessarin_core::models::GeoLocation;
using xmpp::xep::geoloc::GeoLoc;
using xmpp::xep::geoloc::parse_number;

// Counted in Unicode scalars rather than bytes, so a cut never splits a UTF-8 sequence.
constexpr std::size_t kLabelChars = 200;

// The limits themselves pass. Not-a-number makes both comparisons false, so it is refused without
// a check of its own.
bool in_range(double lat, double lon) {
  return std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(base::trim_white_space(*text)) : std::string();
}

// Presence decides, not content: a locality that is there but blank gives an empty result, and the
// area is not consulted.
std::string locality_of(const GeoLoc& g) {
  return g.locality ? trimmed(g.locality) : trimmed(g.area);
}

// The element's own text wins unless blank. Otherwise the address parts are joined: street "Main
// Street", building "5", locality and region "Springfield" and country "Freedonia" give "Main
// Street 5, Springfield, Freedonia".
std::string label_of(const GeoLoc& g) {
  std::string source = trimmed(g.text);
  if (source.empty()) {
    std::string street_line;
    if (g.street && g.building) {
      street_line = trimmed(g.street) + " " + trimmed(g.building);
    } else {
      street_line = g.street ? trimmed(g.street) : trimmed(g.building);
    }
    std::vector<std::string> kept;
    for (auto part : {street_line, locality_of(g), trimmed(g.region), trimmed(g.country)}) {
      // Compared with every part kept so far, not just the one before, so a repeated name appears
      // once, at its first place.
      if (part.empty() || std::ranges::find(kept, part) != kept.end()) continue;
      kept.push_back(std::move(part));
    }
    for (const auto& part : kept) {
      if (!source.empty()) source += ", ";
      source += part;
    }
  }
  return std::string(base::prefix_scalars(source, kLabelChars));
}

}  // namespace

std::optional<GeoLocation> parse(xmpp::ElementRange payloads) {
  for (const auto& payload : payloads) {
    auto g = GeoLoc::parse(payload);
    // An unusable element is skipped instead of ending the search, since a later one may still do.
    if (!g || !g->lat || !g->lon || !in_range(*g->lat, *g->lon)) continue;
    return GeoLocation{.latitude = *g->lat,
                       .longitude = *g->lon,
                       .accuracy = g->accuracy,
                       .altitude = g->alt,
                       .label = label_of(*g),
                       .locality = locality_of(*g),
                       .region = trimmed(g->region),
                       .country = trimmed(g->country)};
  }
  return std::nullopt;
}

xmpp::Element serialize(const GeoLocation& location) {
  // Blank text becomes an absent field, so no empty child is written for it.
  auto text = [](std::string_view value) -> std::optional<std::string> {
    auto trimmed = base::trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  GeoLoc g;
  g.lat = location.latitude;
  g.lon = location.longitude;
  g.accuracy = location.accuracy;
  g.alt = location.altitude;
  g.text = text(location.label);
  g.locality = text(location.locality);
  g.region = text(location.region);
  g.country = text(location.country);
  return g.to_element();
}

namespace {

constexpr double kGeolocGridStep = 0.05;

double coarsen_coordinate(double value, double bound) {
  if (std::isnan(value)) return value;
  // 0.125 / 0.05 is 2.5, which rounds to 3 and gives 0.15 (up to binary rounding).
  const double snapped = std::round(value / kGeolocGridStep) * kGeolocGridStep;
  // Clamped after rounding, because the nearest grid point can lie outside the range: 180.03 snaps
  // to 180.05 and comes back as 180.
  return std::min(std::max(snapped, -bound), bound);
}

}  // namespace

GeoLocation coarsen_keeping_label(const GeoLocation& location) {
  const auto trimmed = [](std::string_view value) {
    return std::string(base::trim_white_space(value));
  };
  return GeoLocation{
      .latitude = coarsen_coordinate(location.latitude, 90.0),
      .longitude = coarsen_coordinate(location.longitude, 180.0),
      .label =
          std::string(base::prefix_scalars(base::trim_white_space(location.label), kLabelChars)),
      .locality = trimmed(location.locality),
      .region = trimmed(location.region),
      .country = trimmed(location.country),
  };
}

std::optional<std::pair<double, double>> parse_geo_uri(std::string_view text) {
  if (!text.starts_with("geo:")) return std::nullopt;
  std::string_view rest = text.substr(4);
  // Without a ";" find gives npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find(';'));
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view second = rest.substr(comma + 1);
  // Drops a third piece such as an altitude unread: "13.405,34" becomes "13.405".
  second = second.substr(0, second.find(','));
  auto lat = parse_number(base::trim_white_space(rest.substr(0, comma)));
  auto lon = parse_number(base::trim_white_space(second));
  if (!lat || !lon || !in_range(*lat, *lon)) return std::nullopt;
  return std::pair{*lat, *lon};
}

std::string geo_uri(double latitude, double longitude) {
  using xmpp::xep::geoloc::format_number;
  return "geo:" + format_number(latitude) + "," + format_number(longitude);
}

}  // namespace tessarin_proto::geoloc
