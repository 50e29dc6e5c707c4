/*
 * Turns the bytes of one vector tile and a coordinate into labels, in two stages. The decoding
 * stage walks the protobuf fields: tile_layers finds the layers, scan_layer gathers a layer's
 * tables and features, and a Collector makes a Candidate, with its distance in metres, of each
 * feature that has a vertex and a name or house number. The choosing stage, in the three compose
 * functions, passes those candidates through best with filters on layer, class and distance.
 * Malformed bytes raise protozero::exception internally, and callers see an empty optional or one
 * layer fewer. No state is kept between calls, but the names chosen depend on the preferred
 * locale.
 */
#include "tessarin_core/place_name.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>

#include <protozero/pbf_reader.hpp>

#include "base/utf8.hpp"
#include "tessarin_core/system_locale.hpp"

namespace tessarin_core::place_name {

namespace {

// The square Web Mercator map ends at this latitude. Without the clamp in mercator_row the row
// would run off to infinity towards the poles.
constexpr double kMaxLatitude = 85.051128;
// Metres along the equator; metres_per_unit shrinks it by the cosine of the latitude.
constexpr double kEarthCircumference = 40075016.686;
// Applies when a layer carries no extent field; a layer that states its own overrides it in
// scan_layer.
constexpr std::uint32_t kDefaultExtent = 4096;

// scan drops other layers before decoding their features, so a new layer filter in the compose
// functions needs its layer listed here too.
constexpr std::array<std::string_view, 6> kScannedLayers = {
    "poi", "park", "place", "water_name", "housenumber", "transportation_name"};
// Compared with feature_class in compose, so a subclass matches as well when the feature has no
// class. scan still returns these features.
constexpr std::array<std::string_view, 9> kIgnoredPoiClasses = {
    "bus",       "atm",         "subway",         "railway",        "post_box",
    "tram_stop", "information", "ferry_terminal", "bicycle_parking"};
// These classes rank equally: compose takes the nearest, whatever the order here.
constexpr std::array<std::string_view, 4> kNeighbourhoodClasses = {"suburb", "neighbourhood",
                                                                   "quarter", "borough"};
// Settlement classes, most important first, with the weights that scale their reach.
constexpr std::array<std::pair<std::string_view, double>, 4> kSettlements = {
    {{"city", 15000}, {"town", 6000}, {"village", 2000}, {"hamlet", 1000}}};

// Vector tile field numbers.
namespace field {
constexpr protozero::pbf_tag_type kTileLayer = 3;
constexpr protozero::pbf_tag_type kLayerName = 1, kLayerFeature = 2, kLayerKey = 3, kLayerValue = 4,
                                  kLayerExtent = 5;
constexpr protozero::pbf_tag_type kFeatureTags = 2, kFeatureGeometry = 4;
constexpr protozero::pbf_tag_type kValueString = 1, kValueInt = 4, kValueUint = 5, kValueSint = 6;
}  // namespace field

// Geometry commands.
constexpr std::uint32_t kMoveTo = 1, kLineTo = 2, kClosePath = 7;

// A tile whose layers have been found but not yet decoded.
struct RawLayer {
  // Both members point into the tile's bytes, so the tile must outlive the layer. The name stays
  // empty when the layer has no name field.
  std::string_view name;
  protozero::data_view data;
};

template <class Range>
bool contains(const Range& range, std::string_view value) {
  return std::ranges::find(range, value) != std::ranges::end(range);
}

// The tag gives just the field number, so damaged bytes can pair a known field with another wire
// type. Call this before the matching getter, which takes the right wire type as a precondition.
void expect_wire_type(const protozero::pbf_reader& reader, protozero::pbf_wire_type type) {
  if (reader.wire_type() != type) throw protozero::exception{};
}

std::string_view read_string(protozero::pbf_reader& reader) {
  expect_wire_type(reader, protozero::pbf_wire_type::length_delimited);
  auto view = reader.get_view();
  // A view into the tile's bytes, not a copy.
  return {view.data(), view.size()};
}

// The layers of a tile with their names; none when the tile does not decode.
std::optional<std::vector<RawLayer>> tile_layers(std::string_view tile) {
  try {
    std::vector<RawLayer> layers;
    protozero::pbf_reader reader(tile.data(), tile.size());
    // Zero bytes end the loop at once and give an empty list rather than none, which is why
    // has_data tests for both.
    while (reader.next()) {
      if (reader.tag() != field::kTileLayer) {
        reader.skip();
        continue;
      }
      expect_wire_type(reader, protozero::pbf_wire_type::length_delimited);
      RawLayer layer{{}, reader.get_view()};
      protozero::pbf_reader layer_reader(layer.data);
      // Looks just for the name and steps over everything else by length. Broken framing at this
      // level fails the whole tile, while damage inside a feature shows up later in scan_layer and
      // costs that layer alone.
      while (layer_reader.next()) {
        if (layer_reader.tag() == field::kLayerName) {
          layer.name = read_string(layer_reader);
        } else {
          layer_reader.skip();
        }
      }
      layers.push_back(layer);
    }
    return layers;
  } catch (const protozero::exception&) {
    return std::nullopt;
  }
}

// A property value as text: strings as they are, integers in decimal; none for other types.
std::optional<std::string> value_text(protozero::data_view data) {
  std::optional<std::string> text;
  protozero::pbf_reader reader(data);
  while (reader.next()) {
    switch (reader.tag()) {
      case field::kValueString:
        text = std::string(read_string(reader));
        break;
      case field::kValueInt:
        expect_wire_type(reader, protozero::pbf_wire_type::varint);
        text = std::to_string(reader.get_int64());
        break;
      case field::kValueUint:
        expect_wire_type(reader, protozero::pbf_wire_type::varint);
        text = std::to_string(reader.get_uint64());
        break;
      case field::kValueSint:
        expect_wire_type(reader, protozero::pbf_wire_type::varint);
        text = std::to_string(reader.get_sint64());
        break;
      default:  // float, double, bool
        reader.skip();
        // The last field read decides, so a float, double or bool also clears text set by an
        // earlier field.
        text.reset();
        break;
    }
  }
  return text;
}

std::int32_t zigzag(std::uint32_t value) {
  // Undoes zigzag coding, where the lowest bit holds the sign: 0, 1, 2, 3 become 0, -1, 1, -2. The
  // right-hand term is 0 for even input and all ones for odd input, so for 3 the result is 1 with
  // its bits flipped, -2.
  return static_cast<std::int32_t>((value >> 1) ^ (~(value & 1) + 1));
}

// Gathers the candidates of one layer.
class Collector {
 public:
  // The name keys are kept by reference and must outlive the collector. The extent must not be
  // zero, since vertex divides by it; scan_layer checks that first.
  Collector(std::string_view layer, std::uint32_t extent, TilePoint query, double metres_per_unit,
            const std::vector<std::string>& name_keys)
      : layer_(layer),
        extent_(extent),
        query_(query),
        metres_per_unit_(metres_per_unit),
        name_keys_(name_keys) {}

  // Decodes one feature; throws protozero::exception when it does not decode.
  void feature(protozero::data_view data, const std::vector<std::string_view>& keys,
               const std::vector<std::optional<std::string>>& values) {
    // One collector serves all features of a layer, so the per-feature state is reset here.
    // Otherwise a feature could inherit the nearest vertex or the name of the one before it. The
    // candidates keep accumulating.
    best_ = std::numeric_limits<double>::max();
    have_vertex_ = false;
    properties_.clear();
    protozero::pbf_reader reader(data);
    while (reader.next()) {
      if (reader.tag() == field::kFeatureTags) {
        expect_wire_type(reader, protozero::pbf_wire_type::length_delimited);
        tags(reader.get_packed_uint32(), keys, values);
      } else if (reader.tag() == field::kFeatureGeometry) {
        expect_wire_type(reader, protozero::pbf_wire_type::length_delimited);
        geometry(reader.get_packed_uint32());
      } else {
        reader.skip();
      }
    }
    // Waits until the fields are read, because tags and geometry may come in either order.
    finish();
  }

  // Moves the list out, so call it once, after the last feature.
  std::vector<Candidate> take() { return std::move(candidates_); }

 private:
  bool wanted(std::string_view key) const {
    // Keeps the map to the properties finish reads; the rest are not copied.
    return key == "class" || key == "subclass" || key == "iso_a2" || key == "housenumber" ||
           contains(name_keys_, key);
  }

  void tags(protozero::iterator_range<protozero::pbf_reader::const_uint32_iterator> range,
            const std::vector<std::string_view>& keys,
            const std::vector<std::optional<std::string>>& values) {
    // Tags are pairs of indexes into the layer's key and value tables: 0, 2, 1, 0 means keys[0] =
    // values[2] and keys[1] = values[0].
    for (auto it = range.begin(); it != range.end();) {
      std::uint32_t key = *it++;
      // An odd number of entries leaves a key without a value.
      if (it == range.end()) throw protozero::exception{};
      std::uint32_t value = *it++;
      // The indexes come from the tile and must be checked before the lookups below.
      if (key >= keys.size() || value >= values.size()) throw protozero::exception{};
      // Values without a text form are left out as if the property were absent. A repeated key
      // keeps its last text value.
      if (values[value] && wanted(keys[key])) properties_[std::string(keys[key])] = *values[value];
    }
  }

  void geometry(protozero::iterator_range<protozero::pbf_reader::const_uint32_iterator> range) {
    // Parameters are offsets from the previous vertex, so the cursor runs on across commands. The
    // 64-bit sums leave room for many 32-bit steps.
    std::int64_t x = 0, y = 0;
    for (auto it = range.begin(); it != range.end();) {
      std::uint32_t command = *it++;
      // The low three bits are the command and the rest its repeat count: 9 is one MoveTo, 18 is
      // two LineTo.
      std::uint32_t id = command & 0x7;
      std::uint32_t count = command >> 3;
      // ClosePath takes no parameters and leaves the cursor where it is, so nothing is read for
      // it.
      if (id == kClosePath) continue;
      if (id != kMoveTo && id != kLineTo) throw protozero::exception{};
      for (std::uint32_t i = 0; i < count; ++i) {
        // The count is taken from the tile and may exceed the data left, so the end is checked
        // before each read.
        if (it == range.end()) throw protozero::exception{};
        x += zigzag(*it++);
        if (it == range.end()) throw protozero::exception{};
        y += zigzag(*it++);
        vertex(static_cast<double>(x), static_cast<double>(y));
      }
    }
  }

  void vertex(double x, double y) {
    have_vertex_ = true;
    // Measures to vertices, not to the segments between them: a long straight street counts as far
    // away when its nearest vertex is.
    double distance = std::hypot(x - query_.x, y - query_.y);
    if (distance < best_) {
      best_ = distance;
      // Stored as fractions of the tile so that compose_city can place the vertex without knowing
      // the extent. Vertices beyond the tile's edge give values below 0 or above 1.
      best_x_ = x / extent_;
      best_y_ = y / extent_;
    }
  }

  std::string property(std::string_view key) const {
    auto it = properties_.find(std::string(key));
    // A missing property and an empty one look the same to the caller.
    return it == properties_.end() ? std::string() : it->second;
  }

  void finish() {
    // Without a vertex there is no distance to rank the feature by.
    if (!have_vertex_) return;
    Candidate c;
    // The first non-empty name wins, so an empty localized name falls through to the next key.
    for (const auto& key : name_keys_) {
      c.name = property(key);
      if (!c.name.empty()) break;
    }
    c.house_number = property("housenumber");
    if (c.name.empty() && c.house_number.empty()) return;
    c.x = best_x_;
    c.y = best_y_;
    // The distance was in tile units up to here. At zoom 14, latitude 52.52 and extent 4096 a unit
    // is about 0.363 m, so 110 units are roughly 40 m.
    c.distance = best_ * metres_per_unit_;
    c.layer = layer_;
    // Tests for the key, not for its text: a class that is present but empty still hides the
    // subclass.
    c.feature_class = properties_.contains("class") ? property("class") : property("subclass");
    c.country_code = property("iso_a2");
    candidates_.push_back(std::move(c));
  }

  std::string layer_;
  std::uint32_t extent_;
  TilePoint query_;
  double metres_per_unit_;
  const std::vector<std::string>& name_keys_;
  double best_ = std::numeric_limits<double>::max();
  double best_x_ = 0, best_y_ = 0;
  bool have_vertex_ = false;
  std::map<std::string, std::string> properties_;
  std::vector<Candidate> candidates_;
};

// The candidates of one layer; throws protozero::exception when the layer does not decode.
std::vector<Candidate> scan_layer(const RawLayer& layer, double latitude, double longitude,
                                  TilePosition position,
                                  const std::vector<std::string>& name_keys) {
  // Fields are gathered first and features decoded afterwards, because the keys, values and extent
  // that a feature needs may follow it in the layer.
  std::uint32_t extent = kDefaultExtent;
  std::vector<std::string_view> keys;
  std::vector<std::optional<std::string>> values;
  std::vector<protozero::data_view> features;
  protozero::pbf_reader reader(layer.data);
  while (reader.next()) {
    switch (reader.tag()) {
      case field::kLayerFeature:
        expect_wire_type(reader, protozero::pbf_wire_type::length_delimited);
        features.push_back(reader.get_view());
        break;
      case field::kLayerKey:
        keys.push_back(read_string(reader));
        break;
      case field::kLayerValue:
        expect_wire_type(reader, protozero::pbf_wire_type::length_delimited);
        // Values without text are stored too, as empty optionals; dropping them would shift the
        // indexes that later tags refer to.
        values.push_back(value_text(reader.get_view()));
        break;
      case field::kLayerExtent:
        expect_wire_type(reader, protozero::pbf_wire_type::varint);
        extent = reader.get_uint32();
        break;
      default:
        reader.skip();
        break;
    }
  }
  // Both the vertex fractions and the metres per unit divide by the extent.
  if (extent == 0) throw protozero::exception{};
  // The query point and the scale depend on the extent, so they are worked out for each layer.
  Collector collector(layer.name, extent, tile_point(latitude, longitude, position, extent),
                      metres_per_unit(latitude, position, extent), name_keys);
  // A feature that throws takes the whole layer with it, including candidates already collected.
  for (const auto& feature : features) collector.feature(feature, keys, values);
  return collector.take();
}

double tiles_per_side(TilePosition position) {
  // Two to the power of the zoom: 16384 at zoom 14.
  return std::ldexp(1.0, position.zoom);
}

// The Mercator row coordinate of the latitude, in tiles, before flooring.
double mercator_row(double latitude, double n) {
  double phi = std::clamp(latitude, -kMaxLatitude, kMaxLatitude) * std::numbers::pi / 180.0;
  // Rows grow southwards from the top edge. At the equator the logarithm is 0 and the result n /
  // 2, so 16 at zoom 5.
  return (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * n;
}

using Filter = std::function<bool(const Candidate&)>;
using Score = std::function<double(const Candidate&)>;

// The candidate with the smallest score among those passing the filter, earliest among equals.
const Candidate* best(const std::vector<Candidate>& candidates, const Filter& filter,
                      const Score& score = &Candidate::distance) {
  // The result points into the caller's vector and holds as long as that vector is left unchanged;
  // null means nothing passed.
  const Candidate* chosen = nullptr;
  double chosen_score = 0;
  for (const auto& c : candidates) {
    // The filter runs before the score, so a score may rely on what the filter has established, as
    // the locality score in compose does.
    if (!filter(c)) continue;
    double s = score(c);
    if (!chosen || s < chosen_score) {
      chosen = &c;
      chosen_score = s;
    }
  }
  return chosen;
}

// The limit itself is within reach. The filter holds a view of the layer name, so the name must
// outlive it; the callers pass literals.
Filter in_layer(std::string_view layer, double max_distance) {
  return [layer, max_distance](const Candidate& c) {
    return c.layer == layer && c.distance <= max_distance;
  };
}

std::optional<double> settlement_weight(std::string_view feature_class) {
  for (const auto& [name, weight] : kSettlements) {
    if (feature_class == name) return weight;
  }
  return std::nullopt;
}

}  // namespace

TilePosition tile_position(std::uint8_t zoom, double latitude, double longitude) {
  TilePosition position{0, 0, zoom};
  const double n = tiles_per_side(position);
  // Clamps before converting, since a negative double has no defined unsigned value. Longitude 180
  // at zoom 5 gives column 32, one past the last, and becomes 31.
  auto clamp_index = [n](double value) {
    return static_cast<std::uint32_t>(std::clamp(std::floor(value), 0.0, n - 1));
  };
  position.x = clamp_index((longitude + 180.0) / 360.0 * n);
  position.y = clamp_index(mercator_row(latitude, n));
  return position;
}

TilePoint tile_point(double latitude, double longitude, TilePosition position,
                     std::uint32_t extent) {
  const double n = tiles_per_side(position);
  // Not clamped, so a coordinate outside the tile gives a point outside 0 to extent. Longitude
  // 13.405 at zoom 14 is column 8802.076, which makes x about 313 of 4096 in tile 8802.
  return {((longitude + 180.0) / 360.0 * n - position.x) * extent,
          (mercator_row(latitude, n) - position.y) * extent};
}

double metres_per_unit(double latitude, TilePosition position, std::uint32_t extent) {
  // Mercator stretches lengths by one over the cosine of the latitude, and this takes the stretch
  // back. The scale holds at the given latitude, so distances to features far north or south are
  // approximate.
  return std::abs(std::cos(latitude * std::numbers::pi / 180.0)) * kEarthCircumference /
         (extent * tiles_per_side(position));
}

std::optional<PlaceName> PlaceName::parse(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // Splitting at the first separator alone lets full() rebuild the trimmed text: "a, b, c" becomes
  // "a" and "b, c".
  auto split = text.find(", ");
  if (split == std::string_view::npos) return PlaceName{std::string(text), {}};
  return PlaceName{std::string(text.substr(0, split)), std::string(text.substr(split + 2))};
}

std::string PlaceName::full() const {
  return secondary.empty() ? primary : primary + ", " + secondary;
}

std::vector<std::string> name_keys() {
  std::vector<std::string> keys;
  // The tag may be empty, as it is for the C locale, and then the plain names come first.
  std::string tag = system_locale::language_tag(system_locale::preferred_locale());
  if (!tag.empty()) {
    keys.push_back("name:" + tag);
    // A tag such as "de-DE" adds "name:de-DE" and then "name:de".
    if (auto dash = tag.find('-'); dash != std::string::npos) {
      keys.push_back("name:" + tag.substr(0, dash));
    }
  }
  keys.emplace_back("name");
  // An English locale has already added this key ahead of "name", so it is not added twice.
  if (!contains(keys, "name:en")) keys.emplace_back("name:en");
  return keys;
}

bool has_data(std::string_view tile) {
  auto layers = tile_layers(tile);
  return layers && !layers->empty();
}

std::optional<std::vector<Candidate>> scan(std::string_view tile, double latitude, double longitude,
                                           TilePosition position) {
  auto layers = tile_layers(tile);
  if (!layers) return std::nullopt;
  // Read once per scan, and kept alive here for the collectors, which refer to it.
  const auto keys = name_keys();
  std::vector<Candidate> candidates;
  for (const auto& layer : *layers) {
    if (!contains(kScannedLayers, layer.name)) continue;
    try {
      // Collected apart from the result, so a layer that throws halfway leaves no partial
      // candidates behind.
      auto found = scan_layer(layer, latitude, longitude, position, keys);
      std::ranges::move(found, std::back_inserter(candidates));
    } catch (const protozero::exception&) {
      // A layer that does not decode contributes nothing.
    }
  }
  return candidates;
}

std::optional<PlaceName> compose(std::string_view tile, double latitude, double longitude,
                                 TilePosition position) {
  auto scanned = scan(tile, latitude, longitude, position);
  if (!scanned) return std::nullopt;
  const auto& candidates = *scanned;
  // Parts go from the most specific to the widest, because the first one kept becomes the primary.
  std::vector<std::string> parts;

  if (auto poi = best(candidates, [](const Candidate& c) {
        return in_layer("poi", 40)(c) && !contains(kIgnoredPoiClasses, c.feature_class);
      })) {
    // The name is empty for a feature with just a house number. It still counts as a part below,
    // ruling out water and parks and shortening the neighbourhood reach, and is dropped at the
    // end.
    parts.push_back(poi->name);
  }
  if (auto street = best(candidates, in_layer("transportation_name", 60))) {
    // The number nearest to the coordinate, not one tied to the street by the data; without a
    // street it is not looked up.
    auto number = best(candidates, in_layer("housenumber", 35));
    parts.push_back(number ? street->name + " " + number->house_number : street->name);
  }
  if (parts.empty()) {
    auto water = best(candidates, in_layer("water_name", 100));
    auto park = best(candidates, in_layer("park", 100));
    if (water && park) {
      // Water wins a tie.
      parts.push_back(park->distance < water->distance ? park->name : water->name);
    } else if (water || park) {
      parts.push_back(water ? water->name : park->name);
    }
  }
  // Fixed before the neighbourhood itself is added: with nothing more precise found, a distant one
  // is still useful.
  const double neighbourhood_reach = parts.empty() ? 2000 : 600;
  if (auto area = best(candidates, [&](const Candidate& c) {
        return in_layer("place", neighbourhood_reach)(c) &&
               contains(kNeighbourhoodClasses, c.feature_class);
      })) {
    parts.push_back(area->name);
  }
  // Dividing by the weight lets larger places win from further away: a city at 4500 m scores 0.3
  // and beats a town at 3000 m with 0.5, while a village at 500 m scores 0.25 and beats both. The
  // 5000 m limit applies to the plain distance.
  if (auto locality = best(
          candidates,
          [](const Candidate& c) {
            return in_layer("place", 5000)(c) && settlement_weight(c.feature_class).has_value();
          },
          [](const Candidate& c) { return c.distance / *settlement_weight(c.feature_class); })) {
    parts.push_back(locality->name);
  }

  std::vector<std::string> kept;
  for (auto& part : parts) {
    if (kept.size() == 4) break;
    // A neighbourhood and a city of the same name appear once, at the earlier position.
    if (part.empty() || contains(kept, part)) continue;
    kept.push_back(std::move(part));
  }
  if (kept.empty()) return std::nullopt;
  PlaceName name{kept.front(), {}};
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (i > 1) name.secondary += ", ";
    name.secondary += kept[i];
  }
  return name;
}

std::optional<City> compose_city(std::string_view tile, double latitude, double longitude,
                                 TilePosition position) {
  auto scanned = scan(tile, latitude, longitude, position);
  if (!scanned) return std::nullopt;
  const Candidate* chosen = nullptr;
  // Class comes before distance here, unlike in compose: a town at 14 km beats a village at 100 m.
  // The weights play no part.
  for (const auto& [settlement, weight] : kSettlements) {
    chosen = best(*scanned, [settlement](const Candidate& c) {
      return in_layer("place", 15000)(c) && c.feature_class == settlement;
    });
    if (chosen) break;
  }
  if (!chosen) return std::nullopt;
  const double n = tiles_per_side(position);
  // Inverts mercator_row: the tile row plus the fraction inside it, over n, is the position down
  // the map. Halfway down gives sinh(0), the equator.
  const double lat =
      std::atan(std::sinh(std::numbers::pi * (1 - 2 * (position.y + chosen->y) / n)));
  return City{chosen->name, lat * 180.0 / std::numbers::pi,
              (position.x + chosen->x) / n * 360.0 - 180.0};
}

std::optional<std::string> compose_country(std::string_view tile, double latitude, double longitude,
                                           TilePosition position,
                                           std::optional<std::string_view> country_code) {
  auto scanned = scan(tile, latitude, longitude, position);
  if (!scanned) return std::nullopt;
  auto is_country = [](const Candidate& c) {
    return c.layer == "place" && c.feature_class == "country";
  };
  if (country_code) {
    // With a code the first match in tile order is taken at whatever distance, and a code without
    // a match gives none instead of falling back to the nearest country.
    for (const auto& c : *scanned) {
      if (is_country(c) && base::equals_ignoring_ascii_case(c.country_code, *country_code)) {
        return c.name;
      }
    }
    return std::nullopt;
  }
  auto nearest =
      best(*scanned, [&](const Candidate& c) { return is_country(c) && c.distance <= 700000; });
  if (!nearest) return std::nullopt;
  return nearest->name;
}

}  // namespace tessarin_core::place_name
