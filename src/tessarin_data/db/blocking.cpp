/*
 * Keeps each account's blocked JIDs as table rows, and adds, removes or lists them with a single
 * statement per call through the pool. The lambdas refer to the coroutine's own parameters, which
 * live in its frame until the awaited run has ended.
 */
#include "tessarin_data/db/blocking.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::blocking {

rt::Task<base::Result<void>> add_blocked(Pool pool, std::string account, std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "INSERT OR IGNORE INTO blocked_jids (account, jid) VALUES (?1, ?2)", account,
                 jid);
    return base::ok();
  });
}

rt::Task<base::Result<void>> remove_blocked(Pool pool, std::string account, std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The empty JID is a wildcard here, so a caller must not pass it to mean "nothing to remove".
    if (jid.empty()) {
      sql::execute(db, "DELETE FROM blocked_jids WHERE account = ?1", account);
    } else {
      sql::execute(db, "DELETE FROM blocked_jids WHERE account = ?1 AND jid = ?2", account, jid);
    }
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<std::string>>> load_block_list(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    return sql::collect(
        db, "SELECT jid FROM blocked_jids WHERE account = ?1 ORDER BY jid",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
  });
}

}  // namespace tessarin_data::db::blocking
