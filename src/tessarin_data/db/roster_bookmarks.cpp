#include "tessarin_data/db/roster_bookmarks.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::roster {

rt::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> load_autojoin_bookmarks(
    Pool pool, std::string account) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<Rows> {
    return sql::collect(
        db,
        "SELECT room_jid, nick FROM bookmarks WHERE account = ?1 AND autojoin = 1"
        " ORDER BY room_jid",
        [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::text(row, 1)); },
        account);
  });
}

}  // namespace tessarin_data::db::roster
