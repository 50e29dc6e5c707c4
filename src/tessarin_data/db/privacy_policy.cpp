/*
 * Reads whether the platform's newest policy revision is still unacknowledged, then marks all
 * revisions, both in one transaction.
 */
#include "tessarin_data/db/privacy_policy.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::privacy_policy {

rt::Task<base::Result<bool>> take_current_unacknowledged(Pool pool, std::string platform) {
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<bool> {
    const auto newest = sql::first(
        db,
        "SELECT acknowledged FROM privacy_policy_revisions WHERE platform IS NULL"
        " OR platform = ?1 ORDER BY version DESC LIMIT 1",
        [](SQLite::Statement& row) { return sql::integer(row, 0); }, platform);
    sql::execute(db, "UPDATE privacy_policy_revisions SET acknowledged = 1 WHERE acknowledged = 0");
    // newest is an optional: without a matching row it is empty, which never equals 0, so the
    // result is false.
    return newest == 0;
  });
}

}  // namespace tessarin_data::db::privacy_policy
