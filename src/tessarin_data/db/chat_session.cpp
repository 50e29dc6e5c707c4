/*
 * Reads and writes the chats columns a live session depends on, with the bookmarks table as a
 * second source of room nicknames. Each function passes one lambda to pool.run and awaits its
 * result, so a function that issues two queries issues both inside the same call. The lambdas
 * capture the account and ids by reference; that holds because the coroutines take them by value
 * and their frames outlive the co_await. Every statement binds the account as ?1, so one account's
 * session does not touch another's rows.
 */
#include "tessarin_data/db/chat_session.hpp"

#include <utility>

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::chat {
namespace {

// An empty string is blank too, since the search then finds nothing. Only these six ASCII
// characters count: a tab and a space are blank, a no-break space is not.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Folds an empty string into no value, so callers meet one form of absence. Unlike blank, it lets
// a string of spaces through unchanged.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

rt::Task<base::Result<void>> reset_session_flags(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // One statement clears the flags together, so no reader sees a chat half reset. An account
    // without chats changes no row and still succeeds.
    sql::execute(db,
                 "UPDATE chats SET muc_connected = 0, muc_syncing = 0, room_join_pending = 0,"
                 " archive_syncing = 0 WHERE account = ?1",
                 account);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<std::string>>> load_connected_muc_ids(Pool pool,
                                                                        std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    return sql::collect(
        db, "SELECT id FROM chats WHERE account = ?1 AND is_group = 1 AND muc_connected = 1",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
  });
}

rt::Task<base::Result<bool>> set_muc_syncing(Pool pool, std::string account, std::string id,
                                             bool syncing) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    // The last condition keeps an unchanged row out of the update, so the row count tells a real
    // change: setting true where 1 is stored gives 0 and so false. A missing chat gives false as
    // well.
    return sql::execute(db,
                        "UPDATE chats SET muc_syncing = ?3 WHERE account = ?1 AND id = ?2"
                        " AND muc_syncing != ?3",
                        account, id, syncing) > 0;
  });
}

rt::Task<base::Result<std::set<std::string>>> load_closed_chat_ids(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::set<std::string>> {
    auto ids = sql::collect(
        db, "SELECT id FROM chats WHERE account = ?1 AND closed = 1",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
    return std::set<std::string>(ids.begin(), ids.end());
  });
}

rt::Task<base::Result<std::map<std::string, std::string>>> load_persisted_room_nicks(
    Pool pool, std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::map<std::string, std::string>> {
        std::map<std::string, std::string> nicks;
        // COALESCE turns a NULL nickname into an empty string, which the blank check below then
        // drops.
        auto rows = sql::collect(
            db,
            "SELECT id, COALESCE(room_nick, '') AS room_nick FROM chats WHERE account = ?1"
            " AND is_group = 1",
            [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::text(row, 1)); },
            account);
        for (auto& [room, nick] : rows) {
          if (!blank(nick)) nicks.emplace(std::move(room), std::move(nick));
        }
        // A chat row's nickname wins over its bookmark's.
        auto bookmarks = sql::collect(
            db, "SELECT room_jid, nick FROM bookmarks WHERE account = ?1 ORDER BY room_jid",
            [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::text(row, 1)); },
            account);
        // try_emplace leaves an existing key alone: with Ann on the chat row and Bob on the
        // bookmark, the room keeps Ann. A blank chat nickname was never inserted, so there Bob is
        // used. A bookmark needs no chat row to add its room, and rooms match by exact string.
        for (auto& [room, nick] : bookmarks) {
          if (!blank(nick)) nicks.try_emplace(std::move(room), std::move(nick));
        }
        return nicks;
      });
}

rt::Task<base::Result<std::optional<std::string>>> room_nick_for_chat(Pool pool,
                                                                      std::string account,
                                                                      std::string room) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        // The result is an optional in an optional: the outer one is empty without a row, the
        // inner one when the column is NULL.
        auto nick = sql::first(
            db,
            "SELECT room_nick FROM chats WHERE account = ?1 AND id = ?2 AND is_group = 1"
            " LIMIT 1",
            [](SQLite::Statement& row) { return sql::optional_text(row, 0); }, account, room);
        if (!nick) return std::optional<std::string>();
        return non_empty(std::move(*nick));
      });
}

rt::Task<base::Result<std::optional<tessarin_core::models::XmppChat>>> load_chat(
    Pool pool, std::string account, std::string id) {
  using tessarin_core::models::XmppChat;
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<XmppChat>> {
    auto chat = sql::first(
        db,
        "SELECT id, name, is_group, unread_count, has_mention, last_message, last_ts, draft,"
        " room_title, room_subject, room_description, room_nick, room_join_pending,"
        " muc_connected, muc_syncing, closed FROM chats WHERE account = ?1 AND id = ?2",
        [](SQLite::Statement& row) -> std::optional<XmppChat> {
          // The numbers are positions in the SELECT list above, so a column added in its middle
          // shifts all that follow it.
          auto parsed = tessarin_core::models::ChatId::from_str(sql::text(row, 0));
          if (!parsed) return std::nullopt;
          XmppChat chat{.id = std::move(*parsed)};
          // Only the name treats empty as absent; the other texts keep a stored empty string.
          chat.name = non_empty(sql::optional_text(row, 1));
          chat.is_group = sql::integer(row, 2) != 0;
          chat.unread_count = sql::integer(row, 3);
          chat.has_mention = sql::integer(row, 4) != 0;
          chat.last_message = sql::optional_text(row, 5);
          chat.last_message_timestamp = sql::optional_integer(row, 6);
          chat.draft = sql::optional_text(row, 7);
          chat.room_title = sql::optional_text(row, 8);
          chat.room_subject = sql::optional_text(row, 9);
          chat.room_description = sql::optional_text(row, 10);
          chat.room_nick = sql::optional_text(row, 11);
          chat.room_join_pending = sql::integer(row, 12) != 0;
          chat.muc_connected = sql::integer(row, 13) != 0;
          chat.muc_syncing = sql::integer(row, 14) != 0;
          chat.closed = sql::integer(row, 15) != 0;
          return chat;
        },
        account, id);
    if (!chat) return std::optional<XmppChat>();
    // Strips the outer layer, which only says that a row was found; the inner one is already empty
    // if the id did not parse.
    return std::move(*chat);
  });
}

}  // namespace tessarin_data::db::chat
