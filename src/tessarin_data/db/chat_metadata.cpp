/*
 * Reads and writes the room columns of `chats` rows, with nicknames falling back to the bookmarks
 * that the roster code loads. The public coroutines hand a lambda to the pool, and the helpers in
 * the unnamed namespace work on the connection that lambda receives, so several of them can share
 * one pool call. The upsert inserts a missing row; the other writes are plain updates that succeed
 * without effect when no row matches. Empty texts and NULL both read back as none, which lets the
 * writers store either.
 */
#include "tessarin_data/db/chat_metadata.hpp"

#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "tessarin_data/db/chat_detail.hpp"
#include "tessarin_data/db/roster.hpp"

namespace tessarin_data::db::chat {
namespace {

// Tests for the empty string alone: a text of spaces stays a value here, unlike in `blank`.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Used to judge a nickname, not to clean it: callers pass the text on untrimmed, so a bookmark
// nickname ' solo ' is returned with its spaces.
bool blank(std::string_view text) {
  return base::trim_white_space(text).empty();
}

// The `is_group = 1` condition hides a nickname that sits on a one-to-one row, so such a row gives
// the same answer as a missing one.
std::optional<std::string> room_nick_on(SQLite::Database& db, const std::string& account,
                                        const std::string& room) {
  auto nick = sql::first(
      db, "SELECT room_nick FROM chats WHERE account = ?1 AND id = ?2 AND is_group = 1 LIMIT 1",
      [](SQLite::Statement& row) { return non_empty(sql::text(row, 0)); }, account, room);
  // `first` wraps the mapper's own optional in another one: the outer is none without a row, the
  // inner when the nickname is empty. Both collapse into one none.
  return nick.value_or(std::nullopt);
}

// None means that the row is missing. A row whose texts are all empty still gives a record, and
// the upsert relies on that difference to recognise a new row.
std::optional<StoredChatMetadata> stored_metadata_on(SQLite::Database& db,
                                                     const std::string& account,
                                                     const std::string& chat_id) {
  return sql::first(
      db,
      "SELECT name, is_group, room_nick, room_subject, room_description, room_title,"
      " time_between_sends FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
      [](SQLite::Statement& row) {
        // The column numbers follow the select list, from 0 for `name` to 6 for
        // `time_between_sends`; a column added in the middle shifts the ones after it.
        const auto text = [&row](int column) {
          return non_empty(sql::optional_text(row, column).value_or(""));
        };
        return StoredChatMetadata{
            .name = text(0),
            .is_group = sql::integer(row, 1) != 0,
            .room_nick = text(2),
            .room_subject = text(3),
            .room_description = text(4),
            .room_title = text(5),
            .time_between_sends = sql::integer(row, 6),
        };
      },
      account, chat_id);
}

// A value the upsert leaves in place: the new one when not empty, else the stored one.
std::optional<std::string> effective(const std::optional<std::string>& incoming,
                                     const std::optional<std::string>& stored) {
  // Mirrors in C++ the CASE expressions of the upsert, so a change to one needs the same change in
  // the other. With "Room" stored, an incoming "" or none gives "Room", and "Hall" gives "Hall".
  return incoming && !incoming->empty() ? incoming : stored;
}

}  // namespace

rt::Task<base::Result<std::optional<std::string>>> room_nick_for_chat(Pool pool,
                                                                      std::string account,
                                                                      std::string room) {
  // The lambda captures by reference. That holds because the parameters are taken by value and
  // live in the coroutine frame until the awaited call has finished.
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return room_nick_on(db, account, room);
      });
}

rt::Task<base::Result<std::optional<std::string>>> persisted_room_nick_for_chat(Pool pool,
                                                                                std::string account,
                                                                                std::string room) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        // A nickname on the row ends the search before any bookmarks are loaded.
        if (auto nick = room_nick_on(db, account, room)) return nick;
        // The elements are bound as non-const references so that the matching nickname can be
        // moved out. A bookmark of this room with a blank nickname is passed over and the loop
        // goes on.
        for (roster::GroupRow& bookmark : roster::load_groups(db, account)) {
          if (bookmark.room_jid == room && !blank(bookmark.nick)) {
            return std::optional<std::string>(std::move(bookmark.nick));
          }
        }
        return std::nullopt;
      });
}

rt::Task<base::Result<std::map<std::string, std::string>>> load_persisted_room_nicks(
    Pool pool, std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::map<std::string, std::string>> {
        // Filled in two passes whose order matters: group rows first, then bookmarks, because
        // `emplace` does not replace an entry that is already there.
        std::map<std::string, std::string> nicks;
        // COALESCE turns a NULL nickname into '', which the blank test below drops like any other
        // empty one.
        sql::Prepared query(db,
                            "SELECT id, COALESCE(room_nick, '') AS room_nick FROM chats"
                            " WHERE account = ?1 AND is_group = 1");
        sql::bind(*query, account);
        while (query->executeStep()) {
          std::string nick = sql::text(*query, 1);
          // Leaving a blank nickname out keeps the key free for the bookmark pass: a row with ''
          // and a bookmark with 'fromBookmark' end up as 'fromBookmark'.
          if (!blank(nick)) nicks.emplace(sql::text(*query, 0), std::move(nick));
        }
        for (roster::GroupRow& bookmark : roster::load_groups(db, account)) {
          // A nickname on the chat row wins: emplace keeps it.
          if (!blank(bookmark.nick)) nicks.emplace(bookmark.room_jid, std::move(bookmark.nick));
        }
        return nicks;
      });
}

rt::Task<base::Result<void>> set_room_nick(Pool pool, std::string account, std::string room,
                                           std::string nick) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The number of changed rows is not looked at, so an unknown room or a one-to-one chat also
    // ends in success. An empty nickname is stored as given and makes later lookups fall back to
    // the bookmark.
    sql::execute(db,
                 "UPDATE chats SET room_nick = ?1 WHERE account = ?2 AND id = ?3 AND is_group = 1",
                 nick, account, room);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<StoredChatMetadata>>> load_stored_chat_metadata(
    Pool pool, std::string account, std::string chat_id) {
  // Two layers of answer: the Result carries a failure, the optional inside it says whether the
  // row exists.
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<StoredChatMetadata>> {
        return stored_metadata_on(db, account, chat_id);
      });
}

rt::Task<base::Result<bool>> upsert_chat_metadata(Pool pool, std::string account,
                                                  tessarin_core::models::XmppChat chat) {
  const std::string chat_id = chat.id.str();
  // The read and the write in one transaction: the answer describes the write it made.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<bool> {
    // Has to be read before the upsert, which overwrites the values the comparison at the end
    // needs.
    const std::optional<StoredChatMetadata> stored = stored_metadata_on(db, account, chat_id);
    // An absent text is bound as '', which the CASE expressions treat as nothing new. A newly
    // inserted row therefore holds '' rather than NULL for it.
    const auto bound = [](const std::optional<std::string>& text) {
      return text.value_or(std::string());
    };
    // In the update branch `excluded` is the offered row and `chats` the stored one. The slow-mode
    // delay is not among the columns, so an existing delay survives.
    sql::execute(db,
                 "INSERT INTO chats (id, account, name, is_group, room_nick, room_subject,"
                 " room_description, room_title) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
                 " ON CONFLICT(account, id) DO UPDATE SET"
                 " name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE chats.name END,"
                 " is_group = CASE WHEN excluded.is_group = 1 THEN 1 ELSE chats.is_group END,"
                 " room_nick = CASE WHEN excluded.room_nick <> '' THEN excluded.room_nick"
                 " ELSE chats.room_nick END,"
                 " room_subject = CASE WHEN excluded.room_subject <> ''"
                 " THEN excluded.room_subject ELSE chats.room_subject END,"
                 " room_description = CASE WHEN excluded.room_description <> ''"
                 " THEN excluded.room_description ELSE chats.room_description END,"
                 " room_title = CASE WHEN excluded.room_title IS NOT NULL"
                 " AND excluded.room_title <> '' THEN excluded.room_title"
                 " ELSE chats.room_title END",
                 chat_id, account, bound(chat.name), chat.is_group, bound(chat.room_nick),
                 bound(chat.room_subject), bound(chat.room_description), bound(chat.room_title));
    // Without an earlier row the statement inserted one, which counts as a change even if the
    // record held nothing but its id.
    if (!stored) return true;
    // Compares what the statement left with what was there before. With "Topic" stored, an
    // incoming "New topic" differs and gives true, while an empty name resolves to the stored one
    // and adds no change. The group flag differs only when it goes from false to true.
    return effective(chat.name, stored->name) != stored->name ||
           (stored->is_group || chat.is_group) != stored->is_group ||
           effective(chat.room_nick, stored->room_nick) != stored->room_nick ||
           effective(chat.room_subject, stored->room_subject) != stored->room_subject ||
           effective(chat.room_description, stored->room_description) != stored->room_description ||
           effective(chat.room_title, stored->room_title) != stored->room_title;
  });
}

// The update matches a row whatever its group flag is and sets the flag, so room information turns
// a one-to-one row into a group chat.
rt::Task<base::Result<void>> set_muc_room_info(Pool pool, std::string account, std::string room,
                                               tessarin_core::models::MucRoomInfo info) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Kept as a string of its own because it is bound twice, as the name (?3) and as the title
    // (?6).
    const std::string name(base::trim_white_space(info.name));
    // An unknown delay stays none and is bound as NULL, so COALESCE keeps the stored one. A delay
    // of 0 is a known value and replaces it: 30 becomes 0.
    std::optional<std::int64_t> delay;
    if (info.slow_mode_duration) delay = static_cast<std::int64_t>(*info.slow_mode_duration);
    sql::execute(db,
                 "UPDATE chats SET is_group = 1,"
                 " name = CASE WHEN ?3 <> '' THEN ?3 ELSE name END,"
                 " room_subject = CASE WHEN ?4 <> '' THEN ?4 ELSE room_subject END,"
                 " room_description = CASE WHEN ?5 <> '' THEN ?5 ELSE room_description END,"
                 " room_title = CASE WHEN ?6 <> '' THEN ?6 ELSE room_title END,"
                 " time_between_sends = COALESCE(?7, time_between_sends)"
                 " WHERE account = ?2 AND id = ?1",
                 room, account, name, base::trim_white_space(info.subject),
                 base::trim_white_space(info.description), name, delay);
    return base::ok();
  });
}

// Has no CASE guard, unlike the room information above: '' overwrites the stored subject, which
// then reads back as none. The text is not trimmed either.
rt::Task<base::Result<void>> set_muc_subject(Pool pool, std::string account, std::string room,
                                             std::string subject) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "UPDATE chats SET is_group = 1, room_subject = ?3 WHERE account = ?2 AND id = ?1",
                 room, account, subject);
    return base::ok();
  });
}

rt::Task<base::Result<SlowModeState>> slow_mode_state(Pool pool, std::string account,
                                                      std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<SlowModeState> {
    SlowModeState state;
    // No group row falls back to 0, the same value as a room without a delay.
    state.time_between_sends =
        sql::first(
            db,
            "SELECT time_between_sends FROM chats"
            " WHERE account = ?1 AND id = ?2 AND is_group = 1 LIMIT 1",
            [](SQLite::Statement& row) { return sql::integer(row, 0); }, account, room)
            .value_or(0);
    // MAX yields one row even when no message matches, then holding NULL, so the usual "nothing
    // sent" arrives as the inner none. The body condition skips empty and NULL bodies: with a text
    // sent at 10 and an empty message at 20 the answer is 10.
    state.last_outgoing_ts =
        sql::first(
            db,
            "SELECT MAX(ts) FROM messages WHERE account = ?1 AND chat_id = ?2"
            " AND is_outgoing = 1 AND body != ''",
            [](SQLite::Statement& row) { return sql::optional_integer(row, 0); }, account, room)
            .value_or(std::nullopt);
    return state;
  });
}

}  // namespace tessarin_data::db::chat
