#pragma once

// The write of one batch of traffic counts to the usage tables.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/data_usage.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_session::data_usage {

inline constexpr std::string_view kLogTarget = "tessarin_session::data_usage";

// Buckets are kept for 90 days.
inline constexpr std::int64_t kRetentionSecs = 7'776'000;

// Where a write finds the database: the process-wide write pool (tessarin_data::db::open) in
// the application.
using PoolSource = std::function<rt::Task<base::Result<tessarin_data::db::Pool>>()>;

// Writes the batch and then prunes, only while analytics recording is allowed (read now):
// otherwise the batch is dropped and the tables are not touched. The hourly rows go in first,
// then the category and peer roll-ups, then the buckets older than 90 days are deleted from
// all three tables. Each statement runs by itself; the first failure ends the write with its
// error, leaving what came before written and skipping the rest. An empty batch only prunes.
rt::Task<base::Result<void>> persist_rows(
    std::vector<tessarin_data::db::data_usage::UsageAggregate> batch, PoolSource pool_source);

}  // namespace tessarin_session::data_usage
