/*
 * Builds the contact and group lists in two stages. A single query reads the rows inside a pool
 * callback, then with_listed_avatar_urls walks the finished rows and fills in each avatar URL with
 * a lookup of its own. A failed query ends the load with its error, while a failed lookup costs
 * just that row its URL. Row order comes from the SQL, and the second stage leaves it alone.
 */
#include "tessarin_data/db/roster_list.hpp"

#include <utility>

#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::roster {
namespace {

// The avatar lookups run one after the other; a failed one gives ''.
rt::Task<std::string> listed_avatar_url(const Pool& pool, const std::string& account,
                                        const std::string& jid) {
  auto looking = avatar::avatar_file_url(pool, account, jid);
  auto url = co_await std::move(looking);
  co_return url ? std::move(*url) : std::string();
}

// The rows with the avatar URL of the JID that `jid` names in each.
template <class Row>
rt::Task<base::Result<std::vector<Row>>> with_listed_avatar_urls(
    Pool pool, std::string account, base::Result<std::vector<Row>> rows, std::string Row::*jid) {
  // Passes a query error on before the result is dereferenced; no lookup runs.
  if (!rows) co_return std::move(rows.error());
  for (Row& row : *rows) {
    // The task receives references to the pool, the account and the row's JID; they stay valid
    // because it is awaited before the loop moves on.
    auto looking = listed_avatar_url(pool, account, row.*jid);
    row.avatar_url = co_await std::move(looking);
  }
  co_return std::move(*rows);
}

}  // namespace

rt::Task<base::Result<std::vector<ContactRow>>> load_contacts(Pool pool, std::string account) {
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<std::vector<ContactRow>> {
    // NULLIF turns '' into NULL so that COALESCE skips it: local nick '', name 'Roster' and
    // published nick 'Published' give 'Roster'. The outer COALESCE turns three empty names into
    // ''.
    return sql::collect(
        db,
        "SELECT r.jid, COALESCE(COALESCE(NULLIF(r.local_nick, ''), NULLIF(r.name, ''),"
        " NULLIF(r.remote_nick, '')), '') AS display_name, r.local_nick"
        " FROM roster r WHERE r.account = ?1 ORDER BY r.jid",
        [](SQLite::Statement& row) {
          return ContactRow{sql::text(row, 0), sql::text(row, 1), sql::text(row, 2), {}};
        },
        account);
  });
  auto rows = co_await std::move(reading);
  auto filling = with_listed_avatar_urls(pool, account, std::move(rows), &ContactRow::jid);
  co_return co_await std::move(filling);
}

rt::Task<base::Result<std::vector<GroupRow>>> load_groups(Pool pool, std::string account) {
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<std::vector<GroupRow>> {
    // The LEFT JOIN keeps a bookmark that has no chat row; its chat columns are then NULL, and
    // COALESCE makes them '' or 0. notification_setting stays NULL, so unset can be told from a
    // stored word.
    return sql::collect(
        db,
        "SELECT b.room_jid, b.nick, b.autojoin,"
        " CASE WHEN COALESCE(c.name, '') != '' THEN c.name ELSE b.name END AS name,"
        " COALESCE(c.room_subject, '') AS room_subject,"
        " COALESCE(c.muc_connected, 0) AS muc_connected,"
        " COALESCE(c.muc_syncing, 0) AS muc_syncing,"
        " COALESCE(c.room_join_pending, 0) AS room_join_pending,"
        " c.notification_setting"
        " FROM bookmarks b"
        " LEFT JOIN chats c ON c.account = b.account AND c.id = b.room_jid"
        " WHERE b.account = ?1 ORDER BY b.room_jid",
        [](SQLite::Statement& row) {
          GroupRow group;
          group.room_jid = sql::text(row, 0);
          group.nick = sql::text(row, 1);
          group.autojoin = sql::integer(row, 2) != 0;
          group.name = sql::text(row, 3);
          group.room_subject = sql::text(row, 4);
          group.muc_connected = sql::integer(row, 5) != 0;
          group.muc_syncing = sql::integer(row, 6) != 0;
          group.room_join_pending = sql::integer(row, 7) != 0;
          if (auto word = sql::optional_text(row, 8)) {
            group.notification_setting =
                tessarin_core::enums::from_protocol<tessarin_core::enums::NotificationSetting>(
                    *word);
          }
          return group;
        },
        account);
  });
  auto rows = co_await std::move(reading);
  auto filling = with_listed_avatar_urls(pool, account, std::move(rows), &GroupRow::room_jid);
  co_return co_await std::move(filling);
}

}  // namespace tessarin_data::db::roster
