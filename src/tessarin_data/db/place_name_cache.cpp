/*
 * Caches place names by small grid cells, so that nearby positions share one stored label per
 * source. Loading and storing both turn the coordinates into a cell through grid_key and must go
 * on doing so, or stored names would not be found again. Changing the grid size would likewise
 * orphan the rows already stored.
 */
#include "tessarin_data/db/place_name_cache.hpp"

#include <cmath>
#include <limits>

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::place_name_cache {
namespace {

// The grid coordinate of one degree value.
std::int64_t grid_coordinate(double degrees) {
  // A cell is 1/5000 of a degree, about 22 metres of latitude. 52.52004 gives 262600.2 and so cell
  // 262600, while 52.52016 gives 262600.8 and cell 262601.
  const double cell = std::round(degrees * 5000.0);
  // NaN fails both range comparisons below and would reach the cast, where converting it is
  // undefined.
  if (std::isnan(cell)) return 0;
  // 2^63 is the first double beyond the range; every double below it converts exactly.
  if (cell >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // The lower bound is itself a valid value, hence < here and >= above. Infinities end at the
  // limits too.
  if (cell < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cell);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> grid_key(double latitude, double longitude) {
  return {grid_coordinate(latitude), grid_coordinate(longitude)};
}

// Finding no row is a success holding an empty optional; an error means the query failed. The age
// of an entry is not looked at, so old names are returned as well.
rt::Task<base::Result<std::optional<CachedPlace>>> load_place_name(Pool pool, double latitude,
                                                                   double longitude,
                                                                   std::string source) {
  const auto [grid_lat, grid_lon] = grid_key(latitude, longitude);
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<CachedPlace>> {
        return sql::first(
            db,
            "SELECT label, place_lat, place_lon FROM place_name_cache"
            " WHERE grid_lat = ?1 AND grid_lon = ?2 AND source = ?3",
            [](SQLite::Statement& row) {
              CachedPlace place{.label = row.getColumn(0).getString()};
              auto lat = row.getColumn(1);
              auto lon = row.getColumn(2);
              // A position needs both columns; with only one, the place comes back with its label
              // alone.
              if (!lat.isNull() && !lon.isNull())
                place.position.emplace(lat.getDouble(), lon.getDouble());
              return place;
            },
            grid_lat, grid_lon, source);
      });
}

rt::Task<base::Result<void>> store_place_name(Pool pool, double latitude, double longitude,
                                              std::string source, CachedPlace place,
                                              std::int64_t now) {
  const auto [grid_lat, grid_lon] = grid_key(latitude, longitude);
  // Both stay empty when the place has no position, so the two columns are filled or cleared
  // together.
  std::optional<double> place_lat;
  std::optional<double> place_lon;
  if (place.position) {
    place_lat = place.position->first;
    place_lon = place.position->second;
  }
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // A second store for the same cell and source overwrites everything but the key, so a place
    // without a position also clears the old coordinates. A single statement is atomic by itself
    // and needs no explicit transaction.
    sql::execute(db,
                 "INSERT INTO place_name_cache (grid_lat, grid_lon, source, label, fetched_at,"
                 " place_lat, place_lon) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                 " ON CONFLICT(grid_lat, grid_lon, source) DO UPDATE SET label = excluded.label,"
                 " fetched_at = excluded.fetched_at, place_lat = excluded.place_lat,"
                 " place_lon = excluded.place_lon",
                 grid_lat, grid_lon, source, place.label, now, place_lat, place_lon);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::place_name_cache
