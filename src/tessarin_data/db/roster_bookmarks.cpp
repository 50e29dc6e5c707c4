/*
 * Reads and writes rows of the bookmarks table, matched by account and room JID. Each function
 * hands one SQL statement to the pool as a lambda and awaits it, so the by-reference captures
 * point at parameters that live in the suspended coroutine's frame. The writes do not tell the
 * caller whether a row was touched.
 */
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

rt::Task<base::Result<void>> upsert_bookmark(Pool pool, std::string account, std::string room,
                                             std::string nick, bool autojoin, std::string name) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The update list leaves extensions_xml out, so a stored bookmark keeps the value written by
    // set_bookmark_extensions; deleting and reinserting the row would lose it.
    sql::execute(db,
                 "INSERT INTO bookmarks (account, room_jid, nick, autojoin, name)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                 "ON CONFLICT(account, room_jid) DO UPDATE SET\n"
                 "nick = excluded.nick,\n"
                 "autojoin = excluded.autojoin,\n"
                 "name = excluded.name",
                 account, room, nick, autojoin, name);
    return base::ok();
  });
}

rt::Task<base::Result<void>> set_bookmark_extensions(Pool pool, std::string account,
                                                     std::string room, std::string extensions) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Matches no row when the bookmark does not exist and still returns ok, so upsert_bookmark has
    // to come first for the extensions to be stored.
    sql::execute(db,
                 "UPDATE bookmarks SET extensions_xml = ?3 WHERE account = ?1 AND room_jid = ?2",
                 account, room, extensions);
    return base::ok();
  });
}

rt::Task<base::Result<void>> delete_bookmark(Pool pool, std::string account, std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM bookmarks WHERE account = ?1 AND room_jid = ?2", account, room);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::roster
