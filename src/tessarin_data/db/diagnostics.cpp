#include "tessarin_data/db/diagnostics.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::diagnostics {

rt::Task<base::Result<std::vector<DiagnosticEventRow>>> load_recent_since(Pool pool,
                                                                          std::string account,
                                                                          std::int64_t since,
                                                                          std::int64_t limit) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<DiagnosticEventRow>> {
        return sql::collect(
            db,
            "SELECT account, occurred_at, category, event, reason FROM diagnostic_events"
            " WHERE account = ?1 AND occurred_at >= ?2 ORDER BY occurred_at DESC LIMIT ?3",
            [](SQLite::Statement& row) {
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
                                          sql::optional_text(row, 2), sql::integer(row, 3)};
            },
            account, since);
      });
}

rt::Task<base::Result<std::vector<DayCountRow>>> load_reconnect_counts_since(
    Pool pool, std::string account, std::int64_t since, std::int64_t offset, Bucket bucket) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<DayCountRow>> {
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

}  // namespace tessarin_data::db::diagnostics
