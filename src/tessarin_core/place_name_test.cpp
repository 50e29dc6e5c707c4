/*
 * Tests the place name functions on vector tiles encoded in memory. build_tile writes Layer and
 * Feature descriptions as protobuf bytes, and Scene turns offsets in metres from one fixed
 * coordinate into tile units, so tests can put features just inside or just outside a distance
 * limit. Because feature names depend on the locale, Scene sets the locale variables before each
 * of its tests, and the tests that need another language change them through ScopedEnv.
 */
#include "tessarin_core/place_name.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include <protozero/pbf_writer.hpp>

#include "tessarin_core/test_support.hpp"

namespace pn = tessarin_core::place_name;
using pn::PlaceName;
using tessarin_core::test_support::ScopedEnv;

namespace {
namespace place_name_test {

// A hand-built Mapbox vector tile.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
using Point = std::pair<std::int32_t, std::int32_t>;

struct Feature {
  std::vector<std::pair<std::string, Value>> properties;
  // Absolute positions in tile units; build_tile turns them into offsets. Left empty, the feature
  // has no vertex and should yield no candidate.
  std::vector<Point> vertices;  // a point feature, or a line with two or more vertices
};

struct Layer {
  std::string name;
  std::vector<Feature> features;
  // Without a value the field is left out, which makes the decoder use its default.
  std::optional<std::uint32_t> extent = 4096;
  bool broken = false;  // a tag that points past the values
};

std::uint32_t zigzag(std::int32_t v) {
  // The encoding that the decoder undoes: 0, -1, 1, -2 become 0, 1, 2, 3. Shifting a negative
  // number right by 31 gives all ones, which flips the doubled value.
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}

// Writes a layer's features before its keys, values and extent, so the tests also cover a decoder
// that must not rely on field order.
std::string build_tile(const std::vector<Layer>& layers) {
  std::string buffer;
  protozero::pbf_writer tile(buffer);
  for (const auto& layer : layers) {
    // A nested writer completes its message when it goes out of scope, and its parent must not be
    // written to before then. The loop bodies provide those scopes.
    protozero::pbf_writer out(tile, 3);
    out.add_uint32(15, 2);
    out.add_string(1, layer.name);
    std::vector<std::string> keys;
    std::vector<Value> values;
    for (const auto& feature : layer.features) {
      protozero::pbf_writer f(out, 2);
      std::vector<std::uint32_t> tags;
      for (const auto& [key, value] : feature.properties) {
        // Each property gets table entries of its own, even for a repeated key, so the sizes
        // before the push are its indexes: the second property of a layer has tags 1, 1.
        tags.push_back(static_cast<std::uint32_t>(keys.size()));
        tags.push_back(static_cast<std::uint32_t>(values.size()));
        keys.push_back(key);
        values.push_back(value);
      }
      // Key 0 exists but value 999 does not, so the decoder throws on this feature and the whole
      // layer is lost.
      if (layer.broken) tags.insert(tags.end(), {0, 999});
      f.add_packed_uint32(2, tags.begin(), tags.end());
      f.add_enum(3, feature.vertices.size() > 1 ? 2 : 1);
      std::vector<std::uint32_t> geometry;
      // Geometry is stored as steps from the previous vertex, starting at the tile's corner.
      Point cursor{0, 0};
      for (std::size_t i = 0; i < feature.vertices.size(); ++i) {
        if (i == 0) geometry.push_back(1 | (1 << 3));  // MoveTo, one point
        if (i == 1) {
          // One LineTo covers the remaining vertices: with three in total the count is 2 and the
          // command 2 | 2 << 3 = 18.
          geometry.push_back(2 | static_cast<std::uint32_t>((feature.vertices.size() - 1) << 3));
        }
        const auto [x, y] = feature.vertices[i];
        geometry.push_back(zigzag(x - cursor.first));
        geometry.push_back(zigzag(y - cursor.second));
        cursor = feature.vertices[i];
      }
      f.add_packed_uint32(4, geometry.begin(), geometry.end());
    }
    for (const auto& key : keys) out.add_string(3, key);
    for (const auto& value : values) {
      protozero::pbf_writer v(out, 4);
      // get_if gives null for the alternatives not held, so just one of these lines writes a
      // field.
      if (auto s = std::get_if<std::string>(&value)) v.add_string(1, *s);
      if (auto d = std::get_if<double>(&value)) v.add_double(3, *d);
      if (auto i = std::get_if<std::int64_t>(&value)) v.add_int64(4, *i);
      if (auto u = std::get_if<std::uint64_t>(&value)) v.add_uint64(5, *u);
      if (auto b = std::get_if<bool>(&value)) v.add_bool(7, *b);
    }
    if (layer.extent) out.add_uint32(5, *layer.extent);
  }
  return buffer;
}

// Places features at distances in metres from a fixed coordinate, at zoom 14.
struct Scene : ::testing::Test {
  static constexpr double kLat = 52.52, kLon = 13.405;
  ScopedEnv env;
  // query and mpu below are computed from position, and members initialise in the order declared,
  // so keep this order.
  pn::TilePosition position = pn::tile_position(14, kLat, kLon);
  pn::TilePoint query = pn::tile_point(kLat, kLon, position, 4096);
  // About 0.363 m, which makes the tile roughly 1.5 km wide; features placed further away have
  // coordinates well outside 0 to 4096.
  double mpu = pn::metres_per_unit(kLat, position, 4096);

  // The C locale yields the keys "name" and "name:en". The other variables are unset so that a
  // setting on the host cannot take precedence over LANG.
  Scene() { env.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "C"); }
  // A vertex `east` metres east and `south` metres south of the coordinate.
  Point at(double east, double south = 0) const {
    // Rounding to whole units shifts a vertex by at most half a unit per axis, about 0.18 m, so
    // limits can be probed one metre to either side.
    return {static_cast<std::int32_t>(std::lround(query.x + east / mpu)),
            static_cast<std::int32_t>(std::lround(query.y + south / mpu))};
  }
  // With an empty class the property is left out altogether.
  Feature named(const std::string& name, double east, const std::string& cls = "") const {
    Feature f{{{"name", name}}, {at(east)}};
    if (!cls.empty()) f.properties.emplace_back("class", cls);
    return f;
  }
  std::optional<PlaceName> compose(const std::vector<Layer>& layers) const {
    return pn::compose(build_tile(layers), kLat, kLon, position);
  }
  std::string label(const std::vector<Layer>& layers) const {
    auto name = compose(layers);
    // The marker lets a missing label be compared as text like the others.
    return name ? name->full() : "(none)";
  }
};

TEST(TilePosition, ClampsLatitudeAndColumns) {
  // Zoom 0 has a single tile, so every coordinate falls into it.
  EXPECT_EQ(pn::tile_position(0, 10, 10), (pn::TilePosition{0, 0, 0}));
  EXPECT_EQ(pn::tile_position(5, 89, 0), pn::tile_position(5, 85.051128, 0));
  EXPECT_EQ(pn::tile_position(5, 89, 0).y, 0u);
  EXPECT_EQ(pn::tile_position(5, -89, 0).y, 31u);
  // Longitude 180 works out as column 32, one past the last, and must be pulled back to 31.
  EXPECT_EQ(pn::tile_position(5, 0, 180).x, 31u);
  EXPECT_EQ(pn::tile_position(5, 0, -180).x, 0u);
  EXPECT_EQ(pn::tile_position(14, 52.52, 13.405), (pn::TilePosition{8802, 5373, 14}));
}

TEST(PlaceNames, ParseAndFull) {
  // Just the first separator splits; the second stays in the secondary.
  EXPECT_EQ(PlaceName::parse("a, b, c"), (PlaceName{"a", "b, c"}));
  EXPECT_EQ(PlaceName::parse("  word  "), (PlaceName{"word", ""}));
  // A comma without a space is not a separator.
  EXPECT_EQ(PlaceName::parse("a,b"), (PlaceName{"a,b", ""}));
  EXPECT_EQ(PlaceName::parse(" \t\n"), std::nullopt);
  EXPECT_EQ((PlaceName{"a", "b, c"}).full(), "a, b, c");
  EXPECT_EQ((PlaceName{"a", ""}).full(), "a");
}

TEST(PlaceNames, NameKeysFromTheLocale) {
  ScopedEnv env;
  env.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES");
  using Keys = std::vector<std::string>;
  env.set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(pn::name_keys(), (Keys{"name:de-DE", "name:de", "name", "name:en"}));
  env.set("LANG", "C");
  EXPECT_EQ(pn::name_keys(), (Keys{"name", "name:en"}));
  env.set("LANG", "en");
  // "name:en" comes from the locale and must not appear again at the end.
  EXPECT_EQ(pn::name_keys(), (Keys{"name:en", "name"}));
  // LANGUAGE takes precedence over LANG, still "en" here, and the first entry of its list is used.
  env.set("LANGUAGE", "fi:sv");
  EXPECT_EQ(pn::name_keys(), (Keys{"name:fi", "name", "name:en"}));
}

TEST_F(Scene, DecodingAndCandidates) {
  // Empty input decodes without error but holds no layer.
  EXPECT_FALSE(pn::has_data(""));
  // Each byte announces another one, so the number is cut off by the end of the data.
  EXPECT_FALSE(pn::has_data("\xFF\xFF\xFF"));
  EXPECT_FALSE(pn::scan("\xFF\xFF\xFF", kLat, kLon, position).has_value());
  // A layer that scan ignores still counts as data.
  EXPECT_TRUE(pn::has_data(build_tile({{"roads", {}}})));

  // Each layer tests one or more rules: an integer value as text, features with nothing to show, a
  // layer outside the scanned ones, a damaged layer, and a place layer without an extent whose
  // values include types that have no text form.
  const std::string tile = build_tile({
      {"housenumber",
       {{{{"housenumber", std::int64_t{12}}}, {at(5)}},
        {{{"name", std::string("")}}, {at(5)}},  // empty name, no number: no candidate
        {{{"name", std::string("NoGeometry")}}, {}}}},
      {"roads", {named("Skipped layer", 1)}},
      {"poi", {named("Broken", 1)}, 4096, /*broken=*/true},
      {"place",
       {{{{"name", std::string("Berlin")},
          {"name:de", std::string("Berlin DE")},
          {"class", std::string("city")},
          {"rank", 2.5},
          {"capital", true},
          {"iso_a2", std::string("DE")}},
         {at(-200, 100), at(300), at(1000)}},
        {{{"name:en", std::string("English only")}, {"subclass", std::string("hamlet")}},
         {at(50)}}},
       std::nullopt},  // no extent: 4096
  });
  auto candidates = pn::scan(tile, kLat, kLon, position);
  ASSERT_TRUE(candidates);
  // The house number, Berlin and the hamlet remain. The damaged poi layer costs its own feature
  // but not the layers after it.
  ASSERT_EQ(candidates->size(), 3u);
  const auto& number = (*candidates)[0];
  EXPECT_EQ(number.layer, "housenumber");
  EXPECT_EQ(number.house_number, "12");
  EXPECT_EQ(number.name, "");
  EXPECT_NEAR(number.distance, 5, 0.5);

  const auto& city = (*candidates)[1];
  EXPECT_EQ(city.name, "Berlin");  // C locale: "name" first
  EXPECT_EQ(city.feature_class, "city");
  EXPECT_EQ(city.country_code, "DE");
  // About 224 m, against 300 m and 1000 m for the other two.
  EXPECT_NEAR(city.distance, std::hypot(200, 100), 0.5);  // the nearest of the three vertices
  EXPECT_NEAR(city.x, at(-200, 100).first / 4096.0, 1e-9);

  EXPECT_EQ((*candidates)[2].name, "English only");  // "name:en" when "name" is missing
  EXPECT_EQ((*candidates)[2].feature_class, "hamlet");

  env.set("LANG", "de_DE.UTF-8");
  // The locale is read on each scan, so the same bytes now give the German name.
  EXPECT_EQ((*pn::scan(tile, kLat, kLon, position))[1].name, "Berlin DE");
}

TEST_F(Scene, StreetAndHouseNumber) {
  // Both lie just inside their limits of 60 m for the street and 35 m for the number.
  EXPECT_EQ(label({{"transportation_name", {named("Main Street", 55)}},
                   {"housenumber", {{{{"housenumber", std::string("7a")}}, {at(0, 30)}}}}}),
            "Main Street 7a");
  // One metre beyond the limit for numbers, and the street stands alone.
  EXPECT_EQ(label({{"transportation_name", {named("Main Street", 55)}},
                   {"housenumber", {{{{"housenumber", std::string("7a")}}, {at(0, 36)}}}}}),
            "Main Street");
  EXPECT_EQ(label({{"transportation_name", {named("Far Street", 61)}},
                   {"housenumber", {{{{"housenumber", std::string("7a")}}, {at(0, 3)}}}}}),
            "(none)");  // a house number alone adds nothing
  EXPECT_EQ(label({{"transportation_name", {named("First", 20), named("Second", -20)}}}), "First");
}

TEST_F(Scene, PointsOfInterestWaterAndParks) {
  // The stop is nearer, but its class is ignored, and the cafe at 39 m is just within the 40 m
  // reach.
  EXPECT_EQ(label({{"poi", {named("Stop", 10, "bus"), named("Cafe", 39, "cafe")}}}), "Cafe");
  EXPECT_EQ(label({{"poi", {named("Stop", 10, "bus"), named("Far Cafe", 41)}}}), "(none)");
  EXPECT_EQ(label({{"water_name", {named("River", 50)}}, {"park", {named("Park", 60)}}}), "River");
  EXPECT_EQ(label({{"water_name", {named("River", 50)}}, {"park", {named("Park", 40)}}}), "Park");
  EXPECT_EQ(label({{"water_name", {named("River", 50)}}, {"park", {named("Park", 50)}}}),
            "River");  // the park wins only when strictly nearer
  // Water and parks only stand in for a missing point of interest and street.
  EXPECT_EQ(label({{"poi", {named("Cafe", 5)}}, {"park", {named("Park", 1)}}}), "Cafe");
}

TEST_F(Scene, NeighbourhoodAndLocality) {
  // At 1500 m it lies between the two neighbourhood reaches, so the label shows which one was
  // applied.
  const Layer quarter{"place", {named("Mitte", 1500, "quarter")}};
  EXPECT_EQ(label({quarter}), "Mitte");                              // nothing else: 2000 m reach
  EXPECT_EQ(label({{"poi", {named("Cafe", 5)}}, quarter}), "Cafe");  // 600 m reach then
  // A point of interest with only a house number still counts as a part for the reach.
  EXPECT_EQ(label({{"poi", {{{{"housenumber", std::string("3")}}, {at(5)}}}}, quarter}), "(none)");

  // Distance over weight: 500 / 2000 = 0.25 for the village beats 3000 / 6000 = 0.5 for the town.
  EXPECT_EQ(label({{"place", {named("Town", 3000, "town"), named("Village", 500, "village")}}}),
            "Village");
  // The city is further away but scores 4500 / 15000 = 0.3 against 0.5.
  EXPECT_EQ(label({{"place", {named("Town", 3000, "town"), named("City", 4500, "city")}}}), "City");
  // Its score would be 0.4, but the 5000 m limit is checked on the distance itself.
  EXPECT_EQ(label({{"place", {named("City", 6000, "city")}}}), "(none)");

  // Parts repeat once; at most four are kept.
  EXPECT_EQ(label({{"poi", {named("Cafe", 5)}},
                   {"transportation_name", {named("Street", 10)}},
                   {"place", {named("Mitte", 100, "suburb"), named("Mitte", 200, "city")}}}),
            "Cafe, Street, Mitte");
}

TEST_F(Scene, Cities) {
  const std::string tile =
      build_tile({{"place",
                   {named("Village", 100, "village"), named("Town", 14000, "town"),
                    named("Far City", 16000, "city")}}});
  auto city = pn::compose_city(tile, kLat, kLon, position);
  ASSERT_TRUE(city);
  EXPECT_EQ(city->name, "Town");  // a town beats any village; the city is out of reach
  // The town lies due east, so its latitude equals that of the coordinate apart from rounding.
  EXPECT_NEAR(city->latitude, kLat, 1e-4);
  // At this latitude 14 km is about 0.21 degrees of longitude. The result must be the town's own
  // position, not the coordinate asked about.
  EXPECT_GT(city->longitude, kLon + 0.15);  // 14 km east

  // A village right at the coordinate checks that projecting into the tile and back returns the
  // same place.
  auto village = pn::compose_city(build_tile({{"place", {named("Village", 0, "village")}}}), kLat,
                                  kLon, position);
  ASSERT_TRUE(village);
  EXPECT_NEAR(village->latitude, kLat, 1e-4);
  EXPECT_NEAR(village->longitude, kLon, 1e-4);
  // A suburb is not a settlement class, so it cannot stand in for a city even at distance zero.
  EXPECT_FALSE(pn::compose_city(build_tile({{"place", {named("Mitte", 0, "suburb")}}}), kLat, kLon,
                                position));
}

TEST_F(Scene, Countries) {
  auto country = [](const std::string& name, double east, const std::string& code, const Scene& s) {
    Feature f = s.named(name, east, "country");
    f.properties.emplace_back("iso_a2", code);
    return f;
  };
  const std::string tile = build_tile(
      {{"place",
        {country("Polska", 100000, "PL", *this), country("Deutschland", 300000, "DE", *this)}}});
  // The code picks the further country over the nearer one, and its case does not matter.
  EXPECT_EQ(pn::compose_country(tile, kLat, kLon, position, "de"), "Deutschland");
  // An unmatched code gives none rather than the nearest country.
  EXPECT_EQ(pn::compose_country(tile, kLat, kLon, position, "fr"), std::nullopt);
  EXPECT_EQ(pn::compose_country(tile, kLat, kLon, position, std::nullopt), "Polska");
  // Beyond the 700 km that apply when no code is given.
  const std::string far = build_tile({{"place", {country("Far", 800000, "XX", *this)}}});
  EXPECT_EQ(pn::compose_country(far, kLat, kLon, position, std::nullopt), std::nullopt);
  EXPECT_EQ(pn::compose_country(far, kLat, kLon, position, "xx"), "Far");  // no distance limit
}

}  // namespace place_name_test
}  // namespace
