/*
 * Empties the usage and event tables, for one account or for all, by running a fixed list of
 * DELETE statements inside one pool transaction. A new table with usage data has to be added to
 * both lists.
 */
#include "tessarin_data/db/analytics.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::analytics {

rt::Task<base::Result<void>> clear_account(Pool pool, std::string account) {
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const char* statement : {"DELETE FROM data_usage_hourly WHERE account = ?1",
                                  "DELETE FROM data_usage_category WHERE account = ?1",
                                  "DELETE FROM data_usage_peer WHERE account = ?1",
                                  "DELETE FROM diagnostic_events WHERE account = ?1",
                                  "DELETE FROM push_diag_events WHERE account = ?1"}) {
      sql::execute(db, statement, account);
    }
    return base::ok();
  });
}

rt::Task<base::Result<void>> clear_all(Pool pool) {
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    // SQLite keeps the highest id given out by an AUTOINCREMENT table in sqlite_sequence. Emptying
    // the table does not reset it, hence the last statement; clear_account leaves it alone because
    // other accounts' events remain.
    for (const char* statement :
         {"DELETE FROM data_usage_hourly", "DELETE FROM data_usage_category",
          "DELETE FROM data_usage_peer", "DELETE FROM diagnostic_events",
          "DELETE FROM push_diag_events",
          "DELETE FROM sqlite_sequence WHERE name IN ('diagnostic_events', 'push_diag_events')"}) {
      sql::execute(db, statement);
    }
    return base::ok();
  });
}

}  // namespace tessarin_data::db::analytics
