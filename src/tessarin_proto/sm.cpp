/*
 * Loads, stores and clears the stream-management state of one account. Each function opens the
 * database, does one operation and turns a failure into a log line, so callers never see an error.
 * load_resumable adds an age check on top of load_raw.
 */
#include "tessarin_proto/sm.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_proto::sm {

namespace db_sm = tessarin_data::db::sm;

rt::Task<std::optional<SmState>> load_raw(std::string account) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kLogTarget, "SM load: db open failed: {}", pool.error().to_string());
    co_return std::nullopt;
  }
  auto loading = db_sm::load(*pool, account);
  auto row = co_await std::move(loading);
  if (!row) {
    base::log::warn(kLogTarget, "SM load failed for {}: {}", account, row.error().to_string());
    co_return std::nullopt;
  }
  // The query worked but found no row. This is a normal case and therefore not logged.
  if (!*row) co_return std::nullopt;
  co_return std::move((*row)->state);
}

rt::Task<std::optional<SmState>> load_resumable(std::string account) {
  std::optional<SmState> state = co_await load_raw(std::move(account));
  // Without a maximum from the server the state is returned whatever its age.
  if (!state || !state->max_resume_secs) co_return state;
  const std::int64_t age = tessarin_core::time::now_unix() - state->saved_at;
  const std::int64_t max = *state->max_resume_secs;
  // The limit itself still counts: with a maximum of 300, a state saved 300 seconds ago is
  // returned and one of 301 seconds is not.
  if (age > max) {
    base::log::info(kLogTarget,
                    "SM state expired by server max; will do a fresh bind (age={}s, max={}s)", age,
                    max);
    co_return std::nullopt;
  }
  co_return state;
}

rt::Task<void> store(std::string account, SmState state) {
  // The account is copied, not moved, because the log line below still needs it.
  db_sm::SmRow row{account, std::move(state)};
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kLogTarget, "SM store: db open failed: {}", pool.error().to_string());
    co_return;
  }
  auto storing = db_sm::store_no_regress(*pool, std::move(row));
  auto stored = co_await std::move(storing);
  if (!stored) {
    base::log::warn(kLogTarget, "SM store failed for {}: {}", account, stored.error().to_string());
  }
}

rt::Task<void> clear(std::string account) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kLogTarget, "SM clear: db open failed: {}", pool.error().to_string());
    co_return;
  }
  auto clearing = db_sm::clear(*pool, account);
  auto cleared = co_await std::move(clearing);
  if (!cleared) {
    base::log::warn(kLogTarget, "SM clear failed for {}: {}", account, cleared.error().to_string());
  }
}

}  // namespace tessarin_proto::sm
