// The room bookmarks of each account (`bookmarks`). Part of tessarin_data::db::roster.

#include <unordered_set>
#include <utility>

#include "tessarin_data/db/roster.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::roster {

rt::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> load_autojoin_bookmarks(
    Pool pool, std::string account) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<Rows> {
    // The filter takes rows whose flag is exactly 1, while the readers below treat every non-zero
    // number as true. The order by room JID makes the result repeatable.
    return sql::collect(
        db,
        "SELECT room_jid, nick FROM bookmarks WHERE account = ?1 AND autojoin = 1"
        " ORDER BY room_jid",
        [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::text(row, 1)); },
        account);
  });
}

rt::Task<base::Result<std::vector<std::string>>> stale_bookmarks(Pool pool, std::string account,
                                                                 std::vector<std::string> rooms) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    // A set avoids searching the whole list for each stored row, and repeated rooms in the
    // argument do no harm. With an empty list every stored bookmark counts as stale.
    const std::unordered_set<std::string> kept(rooms.begin(), rooms.end());
    std::vector<std::string> stale;
    // This only reads: the stale rooms are reported, and their rows stay until delete_bookmark is
    // called for them. No order is asked for, so callers cannot rely on one.
    sql::Prepared query(db, "SELECT room_jid FROM bookmarks WHERE account = ?1");
    sql::bind(*query, account);
    while (query->executeStep()) {
      std::string room = sql::text(*query, 0);
      // The text is moved only after the lookup has used it; a moved-from string must not be
      // compared.
      if (!kept.contains(room)) stale.push_back(std::move(room));
    }
    return stale;
  });
}

rt::Task<base::Result<void>> upsert_bookmark(Pool pool, std::string account, std::string room,
                                             std::string nick, bool autojoin, std::string name) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The extensions column is missing from both lists: a new row starts with the column's
    // default, and set_bookmark_extensions fills it in a separate call.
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

rt::Task<base::Result<std::optional<BookmarkRow>>> load_bookmark(Pool pool, std::string account,
                                                                 std::string room) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<BookmarkRow>> {
        // The room JID of the result is copied from the argument that the WHERE clause matched, so
        // the query does not select it.
        return sql::first(
            db,
            "SELECT nick, autojoin, name, extensions_xml\n"
            "FROM bookmarks WHERE account = ?1 AND room_jid = ?2",
            [&room](SQLite::Statement& row) {
              // Columns are read by name here, so their order in the SELECT is free, but each name
              // used must appear in it.
              return BookmarkRow{
                  .room_jid = room,
                  .nick = row.getColumn("nick").getString(),
                  .autojoin = row.getColumn("autojoin").getInt64() != 0,
                  .name = row.getColumn("name").getString(),
                  .extensions_xml = row.getColumn("extensions_xml").getString(),
              };
            },
            account, room);
      });
}

rt::Task<base::Result<std::optional<std::pair<std::string, bool>>>> bookmark_name_and_autojoin(
    Pool pool, std::string account, std::string room) {
  using Pair = std::optional<std::pair<std::string, bool>>;
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<Pair> {
    // None means that there is no bookmark. A bookmark with an empty name still gives a pair, so
    // the caller can use its autojoin flag.
    return sql::first(
        db, "SELECT name, autojoin FROM bookmarks WHERE account = ?1 AND room_jid = ?2",
        [](SQLite::Statement& row) {
          return std::pair(row.getColumn("name").getString(),
                           row.getColumn("autojoin").getInt64() != 0);
        },
        account, room);
  });
}

rt::Task<base::Result<void>> set_bookmark_extensions(Pool pool, std::string account,
                                                     std::string room, std::string extensions) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // An update creates no row, so the bookmark has to be stored with upsert_bookmark first. For a
    // room without one, nothing is written and the call still succeeds. The text replaces the
    // former extensions as a whole; nothing is merged.
    sql::execute(db,
                 "UPDATE bookmarks SET extensions_xml = ?3 WHERE account = ?1 AND room_jid = ?2",
                 account, room, extensions);
    return base::ok();
  });
}

rt::Task<base::Result<void>> delete_bookmark(Pool pool, std::string account, std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Only the bookmark row goes; this statement leaves the room's row in `chats` alone. Deleting
    // a room that has no bookmark changes nothing and succeeds too.
    sql::execute(db, "DELETE FROM bookmarks WHERE account = ?1 AND room_jid = ?2", account, room);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::roster
