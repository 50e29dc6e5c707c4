/*
 * Loads, saves and deletes the one row an account has in sm_state. Loading maps the row to an
 * SmRow and checks that its numbers really are integers. Saving first reads the stored session id
 * and inbound count, decides whether the write may go ahead, and then inserts or updates in the
 * same transaction.
 */
#include "tessarin_data/db/sm.hpp"

#include <stdexcept>

#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::sm {

namespace {

// An integer column; anything else where the schema promises one is a broken database.
std::int64_t integer(SQLite::Statement& row, int column) {
  const SQLite::Column value = row.getColumn(column);
  // SQLite keeps a type per value, so an integer column can hold text, which getInt64 would
  // quietly turn into a number, 0 for 'twelve'. NULL is refused here too.
  if (!value.isInteger()) {
    throw std::logic_error(std::string("sm_state column ") + value.getName() +
                           " is not an integer");
  }
  return value.getInt64();
}

std::uint32_t counter(SQLite::Statement& row, int column) {
  return static_cast<std::uint32_t>(integer(row, column));
}

SmRow read_row(SQLite::Statement& row) {
  // The numbers are positions in the SELECT of load, so both must change together. They are out of
  // sequence because designated initialisers have to follow the field order of SmState.
  return SmRow{.account = sql::text(row, 0),
               .state = {.previd = sql::text(row, 1),
                         .inbound_h = counter(row, 2),
                         .outbound_h = counter(row, 3),
                         .muc_count = counter(row, 6),
                         .location = sql::optional_text(row, 4),
                         .max_resume_secs = row.getColumn(5).isNull()
                                                ? std::nullopt
                                                : std::optional<std::uint32_t>(counter(row, 5)),
                         .saved_at = integer(row, 7)}};
}

std::optional<std::int64_t> widened(const std::optional<std::uint32_t>& value) {
  if (!value) return std::nullopt;
  // Widens to the 64-bit form the other counters are bound in, and keeps a missing value missing
  // instead of turning it into 0.
  return *value;
}

}  // namespace

xmpp::sm::Snapshot SmState::to_snapshot() const {
  return xmpp::sm::Snapshot{.previd = previd,
                            .inbound_h = inbound_h,
                            .outbound_h = outbound_h,
                            .location = location,
                            .max_resume_secs = max_resume_secs};
}

rt::Task<base::Result<std::optional<SmRow>>> load(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<SmRow>> {
    return sql::first(db,
                      "SELECT account, previd, inbound_h, outbound_h, location, max_resume_secs,"
                      " muc_count, saved_at FROM sm_state WHERE account = ?1",
                      read_row, account);
  });
}

rt::Task<base::Result<void>> store_no_regress(Pool pool, SmRow row) {
  // In the upsert below, the right-hand sides see the row as it was before the update. The CASE
  // tests therefore compare the old previd, although the same statement also assigns it.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    auto stored = sql::first(
        db, "SELECT previd, inbound_h FROM sm_state WHERE account = ?1",
        [](SQLite::Statement& r) { return std::pair(sql::text(r, 0), sql::integer(r, 1)); },
        row.account);
    const SmState& state = row.state;
    // Held in 64 bits so that adding the gap below cannot wrap, even for an inbound count near
    // 4294967295.
    const std::int64_t new_h = state.inbound_h;
    if (stored) {
      const auto& [stored_previd, stored_h] = *stored;
      // The comparison is strict: an equal count goes on to the write, which is what refreshes the
      // other columns.
      if (stored_previd == state.previd && stored_h > new_h) {
        base::log::info(kLogTarget,
                        "SM store refused: h would regress for account {} previd {} (existing "
                        "h={}, new h={})",
                        row.account, state.previd, stored_h, new_h);
        return base::ok();
      }
      // With 5 as the new count the limit is 1005, so a stored 2000 warns and a stored 1005 does
      // not. The write goes ahead either way.
      if (stored_previd != state.previd && stored_h > new_h + kFreshBindWarnGap) {
        base::log::warn(kLogTarget,
                        "SM fresh bind resets h for account {}: {} (previd {}) -> {} (previd {})",
                        row.account, stored_h, stored_previd, new_h, state.previd);
      }
    }
    // The maxima repeat the guard for a writer that slipped in between; inside the
    // transaction they only keep the larger outbound count of the same session.
    sql::execute(db,
                 "INSERT INTO sm_state (account, previd, inbound_h, outbound_h, location,"
                 " max_resume_secs, muc_count, saved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
                 " ON CONFLICT(account) DO UPDATE SET"
                 " inbound_h = CASE WHEN sm_state.previd = excluded.previd"
                 " THEN max(sm_state.inbound_h, excluded.inbound_h) ELSE excluded.inbound_h END,"
                 " outbound_h = CASE WHEN sm_state.previd = excluded.previd"
                 " THEN max(sm_state.outbound_h, excluded.outbound_h) ELSE excluded.outbound_h"
                 " END, previd = excluded.previd, location = excluded.location,"
                 " max_resume_secs = excluded.max_resume_secs, muc_count = excluded.muc_count,"
                 " saved_at = excluded.saved_at",
                 row.account, state.previd, new_h, std::int64_t{state.outbound_h}, state.location,
                 widened(state.max_resume_secs), std::int64_t{state.muc_count}, state.saved_at);
    return base::ok();
  });
}

rt::Task<base::Result<void>> clear(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Matches on the account alone, whichever session the row belongs to, and succeeds when there
    // is no row.
    sql::execute(db, "DELETE FROM sm_state WHERE account = ?1", account);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::sm
