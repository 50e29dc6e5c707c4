#pragma once

// Place labels from one Mapbox vector tile (OpenMapTiles layer and property names) and a
// coordinate, without any online geocoder: a street-level label, the nearest city with its
// coordinates, or a country name. Pure computation on bytes and numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin_core::place_name {

struct TilePosition {
  std::uint32_t x = 0;    // column
  std::uint32_t y = 0;    // row
  std::uint8_t zoom = 0;  // below 32
  bool operator==(const TilePosition&) const = default;
};

// The tile holding the coordinate at the zoom (Web Mercator, latitude clamped to ±85.051128).
TilePosition tile_position(std::uint8_t zoom, double latitude, double longitude);

// A coordinate in the units of a tile layer: 0 to extent from the tile's top-left corner, x to
// the east and y to the south.
struct TilePoint {
  double x;
  double y;
};
TilePoint tile_point(double latitude, double longitude, TilePosition position,
                     std::uint32_t extent);
// Metres on the ground per tile unit at the latitude.
double metres_per_unit(double latitude, TilePosition position, std::uint32_t extent);

struct PlaceName {
  std::string primary;
  std::string secondary;  // possibly empty

  // Trimmed text split at its first ", "; none for blank text.
  static std::optional<PlaceName> parse(std::string_view text);
  // The primary alone, or primary + ", " + secondary.
  std::string full() const;
  bool operator==(const PlaceName&) const = default;
};

// One named feature near the coordinate.
struct Candidate {
  double x = 0;         // the feature's vertex nearest to the coordinate, as fractions of
  double y = 0;         // the tile (vertex coordinate divided by the extent)
  double distance = 0;  // metres from the coordinate to that vertex
  std::string layer;
  std::string name;           // empty when the feature has none
  std::string feature_class;  // "class", else "subclass"
  std::string house_number;
  std::string country_code;  // "iso_a2"
};

// The property names tried for a feature's name, in order: "name:" with the locale's language
// tag and with its language alone, "name", then "name:en".
std::vector<std::string> name_keys();

// True when the bytes decode as a vector tile with at least one layer.
bool has_data(std::string_view tile);
// The named features of the layers poi, park, place, water_name, housenumber and
// transportation_name, in tile order; none when the bytes do not decode. A layer that fails to
// decode contributes nothing.
std::optional<std::vector<Candidate>> scan(std::string_view tile, double latitude, double longitude,
                                           TilePosition position);

// A street-level label: point of interest, street and house number (or water or park),
// neighbourhood and locality, at most four distinct parts.
std::optional<PlaceName> compose(std::string_view tile, double latitude, double longitude,
                                 TilePosition position);

struct City {
  std::string name;
  double latitude;
  double longitude;
};
// The nearest city, else town, village or hamlet within 15 km.
std::optional<City> compose_city(std::string_view tile, double latitude, double longitude,
                                 TilePosition position);

// The country whose code matches (ASCII case ignored), or without a code the nearest country
// label within 700 km.
std::optional<std::string> compose_country(std::string_view tile, double latitude, double longitude,
                                           TilePosition position,
                                           std::optional<std::string_view> country_code);

}  // namespace tessarin_core::place_name
