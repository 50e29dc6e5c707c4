#pragma once

// Reverse-geocoding results by grid cell and lookup source (`place_name_cache`), reused for
// every position in the same cell whatever their age; a lookup that found no name is kept as
// the empty label. Part of tessarin_data::db::place_name_cache.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::place_name_cache {

// A cached result: the label (empty: no name found) and where the named place lies, when the
// source said.
struct CachedPlace {
  std::string label;
  std::optional<std::pair<double, double>> position;

  bool operator==(const CachedPlace&) const = default;
};

// The cell of a position: each coordinate times 5000 (cells of 0.0002 degrees), rounded half
// away from zero and saturated to 64 bits; not a number gives 0.
std::pair<std::int64_t, std::int64_t> grid_key(double latitude, double longitude);

// The result cached for the cell of the position and the source; none without one.
rt::Task<base::Result<std::optional<CachedPlace>>> load_place_name(Pool pool, double latitude,
                                                                   double longitude,
                                                                   std::string source);
// Caches the result for the cell of the looked-up position (not the place's), replacing the
// one there, stamped `now` (Unix seconds).
rt::Task<base::Result<void>> store_place_name(Pool pool, double latitude, double longitude,
                                              std::string source, CachedPlace place,
                                              std::int64_t now);

}  // namespace tessarin_data::db::place_name_cache
