#pragma once

// The location each account last published (`ambient_location`), kept so that audience
// changes can publish it again without a new fix. Part of tessarin_data::db::ambient_location.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/records.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::ambient_location {

// The stored location (position, label, locality, region and country; no accuracy or
// altitude) with the Unix time it was stored; none before the first store.
rt::Task<base::Result<std::optional<std::pair<tessarin_core::models::GeoLocation, std::int64_t>>>>
load(Pool pool, std::string account);
// Replaces the stored location, stamped `now` (Unix seconds).
rt::Task<base::Result<void>> store(Pool pool, std::string account,
                                   tessarin_core::models::GeoLocation location, std::int64_t now);
rt::Task<base::Result<void>> clear(Pool pool, std::string account);

}  // namespace tessarin_data::db::ambient_location
