/*
 * Stores, reads and prunes connection events, rebuilds stretches of connectivity from them, and
 * hands over staged push events. Each database function runs its SQL in a callback on a pool
 * connection. Sessions are not stored: load_reconnect_sessions loads the raw events and passes
 * them to rebuild_reconnect_sessions, which works in memory without a database. Staged events are
 * taken in two steps, loaded first and then deleted by the ids that were loaded.
 */
#include "tessarin_data/db/diagnostics.hpp"

#include <algorithm>

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::diagnostics {

// The arguments are taken by value and live in the coroutine's frame, so the callback can refer to
// them until the awaited run has finished. The other tasks here rely on the same.
rt::Task<base::Result<std::vector<DiagnosticEventRow>>> load_recent_since(Pool pool,
                                                                          std::string account,
                                                                          std::int64_t since,
                                                                          std::int64_t limit) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<DiagnosticEventRow>> {
        // Only the time is sorted on, so events of the same second come in whatever order SQLite
        // yields them.
        return sql::collect(
            db,
            "SELECT account, occurred_at, category, event, reason FROM diagnostic_events"
            " WHERE account = ?1 AND occurred_at >= ?2 ORDER BY occurred_at DESC LIMIT ?3",
            [](SQLite::Statement& row) {
              // Columns are read by position: a change to the SELECT list must be repeated in
              // these indexes.
              return DiagnosticEventRow{sql::text(row, 0), sql::integer(row, 1), sql::text(row, 2),
                                        sql::text(row, 3), sql::optional_text(row, 4)};
            },
            account, since, limit);
      });
}

rt::Task<base::Result<std::vector<DiagnosticSummaryRow>>> load_summary_since(Pool pool,
                                                                             std::string account,
                                                                             std::int64_t since) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<DiagnosticSummaryRow>> {
        return sql::collect(
            db,
            "SELECT category, event, reason, COUNT(*) AS count FROM diagnostic_events"
            " WHERE account = ?1 AND occurred_at >= ?2 GROUP BY category, event, reason"
            " ORDER BY count DESC",
            [](SQLite::Statement& row) {
              return DiagnosticSummaryRow{sql::text(row, 0), sql::text(row, 1),
                                          sql::optional_text(row, 2), sql::count(row, 3)};
            },
            account, since);
      });
}

rt::Task<base::Result<std::vector<DayCountRow>>> load_reconnect_counts_since(
    Pool pool, std::string account, std::int64_t since, std::int64_t offset, Bucket bucket) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<DayCountRow>> {
    // Integer division finds the bucket: with offset 600 and length 3600, time 10000 gives 9400 /
    // 3600 = 2, so the bucket starts at 2 * 3600 + 600 = 7800. Division truncates toward zero, so
    // buckets are of equal length only for times from `offset` on. `since` filters events, not
    // buckets, so the first bucket may be counted in part. The category literal must stay equal to
    // kReconnect.
    return sql::collect(
        db,
        "SELECT ((occurred_at - ?3) / ?4) * ?4 + ?3 AS bucket_start, COUNT(*) AS n"
        " FROM diagnostic_events WHERE account = ?1 AND category = 'reconnect'"
        " AND occurred_at >= ?2 GROUP BY ((occurred_at - ?3) / ?4) ORDER BY bucket_start ASC",
        [](SQLite::Statement& row) {
          return DayCountRow{sql::integer(row, 0), sql::integer(row, 1)};
        },
        account, since, offset, bucket_seconds(bucket));
  });
}

// Takes its own copy of the rows because it filters and sorts them in place, then walks them once
// with at most one stretch open.
std::vector<ReconnectSession> rebuild_reconnect_sessions(std::vector<DiagnosticEventRow> rows) {
  std::erase_if(rows, [](const DiagnosticEventRow& row) { return row.category != kReconnect; });
  // The loader returns the newest first, while the walk needs the oldest first. The sort is stable
  // so that a connect and a disconnect in the same second are not swapped.
  std::ranges::stable_sort(rows, {}, &DiagnosticEventRow::occurred_at);

  std::vector<ReconnectSession> sessions;
  std::optional<ReconnectSession> open;
  // Must be called only while a stretch is open. The reset matters because an optional that was
  // moved from still holds a value and would count as open.
  const auto close = [&](std::int64_t at, std::string reason) {
    open->end = at;
    open->end_reason = std::move(reason);
    sessions.push_back(std::move(*open));
    open.reset();
  };
  for (const DiagnosticEventRow& row : rows) {
    if (row.event == "connected_fresh") {
      // The old stretch ends at the very time the new one starts: fresh bindings at 100 and 200
      // give 100 to 200 and one from 200 on.
      if (open) close(row.occurred_at, "fresh_rebind");
      open = ReconnectSession{.start = row.occurred_at};
    } else if (row.event == "connected_resumed") {
      if (open) {
        ++open->resumes;
      } else {
        // No start was seen, so the time of the resume stands in for it. This resume is not
        // counted: `resumes` stays 0.
        open = ReconnectSession{.start = row.occurred_at, .start_approx = true};
      }
    } else if (row.event == "disconnected" && open) {
      // A missing reason compares unequal to "fatal" and so gives "recoverable". A disconnect with
      // no open stretch matches no branch and is skipped.
      close(row.occurred_at, row.reason == "fatal" ? "fatal" : "recoverable");
    }
  }
  if (open) {
    open->ongoing = true;
    sessions.push_back(std::move(*open));
  }
  // Stretches were appended from oldest to newest, the still open one last, so reversing puts that
  // one first.
  std::ranges::reverse(sessions);
  return sessions;
}

rt::Task<base::Result<std::vector<ReconnectSession>>> load_reconnect_sessions(Pool pool,
                                                                              std::string account,
                                                                              std::int64_t since) {
  // The limit of -1 loads all events; a real limit would drop the oldest and with them the starts
  // of stretches. `since` cuts in the same way: with a fresh binding at 100, a resume at 200 and
  // `since` 150, the stretch starts at 200 and is marked approximate.
  auto loading = load_recent_since(std::move(pool), std::move(account), since, -1);
  auto rows = co_await std::move(loading);
  if (!rows) co_return std::move(rows.error());
  co_return rebuild_reconnect_sessions(std::move(*rows));
}

rt::Task<base::Result<void>> record(Pool pool, DiagnosticEventRow row) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // An empty optional reason is stored as SQL NULL, which the loaders turn back into an empty
    // optional.
    sql::execute(db,
                 "INSERT INTO diagnostic_events (account, occurred_at, category, event, reason)"
                 " VALUES (?1, ?2, ?3, ?4, ?5)",
                 row.account, row.occurred_at, row.category, row.event, row.reason);
    return base::ok();
  });
}

rt::Task<base::Result<void>> prune_before(Pool pool, std::int64_t before) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM diagnostic_events WHERE occurred_at < ?1", before);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<StagedPushEvent>>> load_staged_push_events(Pool pool,
                                                                             std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<StagedPushEvent>> {
        // The order is by id and not by time, so an event staged later comes later even if its
        // time is earlier.
        return sql::collect(
            db,
            "SELECT id, occurred_at, event, reason FROM push_diag_events WHERE account = ?1"
            " ORDER BY id",
            [](SQLite::Statement& row) {
              // These columns are read by name, so the order of the SELECT list does not matter
              // here. The null check keeps a missing reason distinct from an empty one.
              const auto reason = row.getColumn("reason");
              return StagedPushEvent{.id = row.getColumn("id").getInt64(),
                                     .occurred_at = row.getColumn("occurred_at").getInt64(),
                                     .reason = reason.isNull()
                                                   ? std::nullopt
                                                   : std::optional<std::string>(reason.getString()),
                                     .event = row.getColumn("event").getString()};
            },
            account);
      });
}

rt::Task<base::Result<void>> delete_staged_push_events(Pool pool, std::vector<std::int64_t> ids) {
  // The transaction makes the deletions take effect together or not at all. Deleting by id spares
  // events staged after the caller loaded its list, and an id that no longer exists deletes
  // nothing.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const std::int64_t id : ids) {
      sql::execute(db, "DELETE FROM push_diag_events WHERE id = ?1", id);
    }
    return base::ok();
  });
}

}  // namespace tessarin_data::db::diagnostics
