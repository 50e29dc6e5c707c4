/*
 * Turns one batch of usage rows into three database steps on a single pool: the same rows feed the
 * hourly upsert and then the category upsert, and a prune by age closes the run.
 */
#include "tessarin_session/data_usage/persist.hpp"

#include <limits>
#include <utility>

#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"

namespace tessarin_session::data_usage {

namespace db_usage = tessarin_data::db::data_usage;

rt::Task<base::Result<void>> persist_rows(std::vector<db_usage::UsageAggregate> batch,
                                          PoolSource pool_source) {
  // Asked before pool_source is called, so a disallowed write returns success without requesting a
  // pool.
  if (!tessarin_core::settings::analytics_recording_allowed()) co_return base::ok();
  auto pool = co_await pool_source();
  if (!pool) co_return std::move(pool.error());

  // The writes are named before they are awaited: the rows pass as a converted span.
  auto hourly_write = db_usage::upsert_batch(*pool, batch);
  auto hourly = co_await std::move(hourly_write);
  if (!hourly) co_return std::move(hourly.error());
  auto rollup_write = db_usage::upsert_category_batch(*pool, batch);
  auto rollups = co_await std::move(rollup_write);
  if (!rollups) co_return std::move(rollups.error());

  // A clock value below the 64-bit minimum plus kRetentionSecs would overflow in the subtraction,
  // so it takes the minimum as cutoff. Normally now = 1,700,000,000 gives 1,692,224,000.
  const std::int64_t now = tessarin_core::time::now_unix();
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + kRetentionSecs
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - kRetentionSecs;
  co_return co_await db_usage::prune_before(*pool, cutoff);
}

}  // namespace tessarin_session::data_usage
