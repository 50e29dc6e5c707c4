/*
 * Exercises the rounding of grid_key, then the two stores against a database: place names by cell
 * and source, and the ambient location by account. The database tests write through the coroutine
 * functions, wait for each result with block() and read back what was kept. One of them edits the
 * table with plain SQL to reach a state that store_place_name does not produce here. The steps
 * within a test build on the rows of the steps before, so their order matters.
 */
#include "tessarin_data/db/place_name_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tessarin_data/db/ambient_location.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::place_name_cache {
namespace {
namespace place_name_cache_test {

TEST(PlaceGrid, RoundsHalfAwayFromZeroAndSaturates) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // For example 0.0005 * 5000 = 2.5 gives 3, 0.00029 * 5000 = 1.45 gives 1, and 0.00009 * 5000 =
  // 0.45 gives 0. The halves at 0.0001 and -0.0001 must move apart, to 1 and -1.
  const std::tuple<double, std::int64_t> cases[] = {
      {0.0005, 3},  {0.00029, 1}, {0.0001, 1},   {-0.0001, -1},  {-0.0005, -3},
      {0.00009, 0}, {kNan, 0},    {1e300, kMax}, {-1e300, kMin}, {45.0, 225000},
  };
  for (const auto& [degrees, cell] : cases) {
    EXPECT_EQ(grid_key(degrees, 0.0).first, cell) << degrees;
    EXPECT_EQ(grid_key(0.0, degrees).second, cell) << degrees;
  }
}

class PlaceNameCacheTest : public test_support::DatabaseTest {};

TEST_F(PlaceNameCacheTest, CellsAndSourcesKeepTheirOwnResults) {
  // 48.13741/11.57541 and a point about 10 m away share a cell.
  ASSERT_TRUE(block(store_place_name(pool(), 48.13741, 11.57541, "tiles",
                                     {"Marienplatz", std::pair(48.1374, 11.5755)}, 100)));
  ASSERT_TRUE(
      block(store_place_name(pool(), 48.13741, 11.57541, "service", {"", std::nullopt}, 100)));
  // Latitude 48.13741 * 5000 = 240687.05 and 48.13749 * 5000 = 240687.45 both round to 240687;
  // both longitudes round to 57877.
  auto near = block(load_place_name(pool(), 48.13749, 11.57549, "tiles")).value();
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(*near, (CachedPlace{"Marienplatz", std::pair(48.1374, 11.5755)}));
  // An empty label is a result, not a miss.
  EXPECT_EQ(block(load_place_name(pool(), 48.13741, 11.57541, "service")).value(),
            (CachedPlace{"", std::nullopt}));
  // Latitude 48.2 falls in cell 241000, so the same longitude and source still miss.
  EXPECT_EQ(block(load_place_name(pool(), 48.2, 11.57549, "tiles")).value(), std::nullopt);
  // A new store replaces the label and the place, however old the row.
  ASSERT_TRUE(
      block(store_place_name(pool(), 48.13741, 11.57541, "tiles", {"Rathaus", std::nullopt}, 200)));
  EXPECT_EQ(block(load_place_name(pool(), 48.13741, 11.57541, "tiles")).value(),
            (CachedPlace{"Rathaus", std::nullopt}));
  // A place with one coordinate missing has no position.
  exec("UPDATE place_name_cache SET place_lat = 1.5 WHERE source = 'service'");
  EXPECT_EQ(block(load_place_name(pool(), 48.13741, 11.57541, "service")).value()->position,
            std::nullopt);
}

TEST_F(PlaceNameCacheTest, AmbientLocationIsStoredReplacedAndCleared) {
  namespace ambient = tessarin_data::db::ambient_location;
  EXPECT_EQ(block(ambient::load(pool(), "me@x")).value(), std::nullopt);
  tessarin_core::models::GeoLocation here;
  here.latitude = 1.25;
  here.longitude = -2.5;
  here.accuracy = 10.0;
  here.label = "Town";
  here.locality = "Town";
  here.region = "Region";
  here.country = "Land";
  ASSERT_TRUE(block(ambient::store(pool(), "me@x", here, 50)));
  here.label = "Elsewhere";
  ASSERT_TRUE(block(ambient::store(pool(), "me@x", here, 60)));
  auto stored = block(ambient::load(pool(), "me@x")).value();
  ASSERT_TRUE(stored.has_value());
  // The store does not keep the accuracy, so it is dropped from the expected value before the
  // comparison.
  here.accuracy.reset();
  EXPECT_EQ(stored->first, here);
  // The stamp is that of the second store, which replaced the first one's 50.
  EXPECT_EQ(stored->second, 60);
  ASSERT_TRUE(block(ambient::clear(pool(), "me@x")));
  // Clearing an account without a stored location succeeds too.
  ASSERT_TRUE(block(ambient::clear(pool(), "me@x")));
  EXPECT_EQ(block(ambient::load(pool(), "me@x")).value(), std::nullopt);
}

}  // namespace place_name_cache_test
}  // namespace
}  // namespace tessarin_data::db::place_name_cache
