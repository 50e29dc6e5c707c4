#include "tessarin_data/db/chat.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessarin_data/db/account.hpp"
#include "tessarin_data/db/chat_detail.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::chat {

using tessarin_core::models::ChatId;

namespace detail {
namespace {

std::int64_t read_integer(SQLite::Statement& row) {
  return sql::integer(row, 0);
}

}  // namespace

UnreadCount recount_on(SQLite::Database& db, const std::string& account,
                       const std::string& chat_id) {
  UnreadCount result;
  result.count = sql::first(db,
                            "SELECT COUNT(*) FROM messages WHERE account = ?1 AND chat_id = ?2"
                            " AND attached_to = '' AND is_client_feedback = 0 AND is_outgoing = 0"
                            " AND read_receipt != 'Read' AND ts > COALESCE((SELECT last_read_ts"
                            " FROM chats WHERE account = ?1 AND id = ?2), 0)",
                            read_integer, account, chat_id)
                     .value_or(0);
  sql::execute(db,
               "UPDATE chats SET unread_count = ?3,"
               " has_mention = CASE WHEN ?3 = 0 THEN 0 ELSE has_mention END"
               " WHERE account = ?1 AND id = ?2",
               account, chat_id, result.count);
  result.has_mention =
      sql::first(db, "SELECT has_mention FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
                 read_integer, account, chat_id)
          .value_or(0) != 0;
  return result;
}

std::string whisper_on(SQLite::Database& db, const std::string& account,
                       const xmpp::FullJid& occupant) {
  struct Room {
    bool is_group = false;
    std::string label;
  };
  const std::string room = occupant.to_bare().str();
  const auto found = sql::first(
      db,
      "SELECT chats.is_group, COALESCE(NULLIF(chats.name, ''), NULLIF(bookmarks.name, ''), '')"
      " FROM chats LEFT JOIN bookmarks"
      " ON bookmarks.account = chats.account AND bookmarks.room_jid = chats.id"
      " WHERE chats.account = ?1 AND chats.id = ?2 LIMIT 1",
      [](SQLite::Statement& row) {
        return Room{sql::integer(row, 0) != 0, sql::text(row, 1)};
      },
      account, room);
  if (!found) return {};
  if (!found->is_group) return found->label;
  return std::string(occupant.resource()) + " (" + (found->label.empty() ? room : found->label) +
         ")";
}

std::string name_on(SQLite::Database& db, const std::string& account, const ChatId& chat_id,
                    bool is_group) {
  const xmpp::FullJid* occupant = chat_id.occupant();
  if (!occupant || is_group) return {};
  return whisper_on(db, account, *occupant);
}

}  // namespace detail

namespace {

using detail::name_on;
using detail::recount_on;
using detail::whisper_on;

// The newest top-level, non-feedback message of a chat: its body, time and type.
struct Preview {
  std::optional<std::string> body;
  std::optional<std::int64_t> ts;
  std::optional<std::string> type;
};

Preview read_preview(SQLite::Statement& row, int first) {
  return {sql::optional_text(row, first), sql::optional_integer(row, first + 1),
          sql::optional_text(row, first + 2)};
}

// Creates the chat's row or sets its preview and group flag; the name replaces only an empty
// stored name or one equal to the id.
void upsert_on(SQLite::Database& db, const std::string& account, const std::string& chat_id,
               const std::string& name, bool is_group, const Preview& preview) {
  sql::execute(db,
               "INSERT INTO chats"
               " (id, account, name, is_group, last_message, last_ts, last_message_type)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(account, id) DO UPDATE SET"
               " name = " TESSARIN_CHAT_NAME_RULE
               ","
               " is_group = excluded.is_group, last_message = excluded.last_message,"
               " last_ts = excluded.last_ts, last_message_type = excluded.last_message_type",
               chat_id, account, name, is_group, preview.body, preview.ts, preview.type);
}

void refresh_on(SQLite::Database& db, const std::string& account, const std::string& chat_id,
                const ChatId& parsed, bool is_group) {
  const Preview preview =
      sql::first(
          db,
          "SELECT body, ts, msg_type FROM messages"
          " WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
          " AND is_client_feedback = 0 ORDER BY ts DESC, rowid DESC LIMIT 1",
          [](SQLite::Statement& row) { return read_preview(row, 0); }, account, chat_id)
          .value_or(Preview());
  upsert_on(db, account, chat_id, name_on(db, account, parsed, is_group), is_group, preview);
  recount_on(db, account, chat_id);
}

// A stored value as read, with its type: the pass leaves a row alone only when every value it
// would write is there already, of the same type.
struct Stored {
  bool is_null = true;
  std::optional<std::int64_t> integer;
  std::optional<std::string> text;

  static Stored read(SQLite::Statement& row, int column) {
    const SQLite::Column value = row.getColumn(column);
    Stored out{.is_null = value.isNull()};
    if (value.isInteger()) out.integer = value.getInt64();
    if (value.isText()) out.text = value.getString();
    return out;
  }

  bool holds(const std::optional<std::string>& v) const { return v ? text == v : is_null; }
  bool holds(const std::optional<std::int64_t>& v) const { return v ? integer == v : is_null; }
};

// One chat of the pass: what its messages give, and its row as stored.
struct ChatState {
  std::string chat_id;
  Preview preview;
  std::int64_t unread = 0;
  bool has_row = false;
  Stored last_message, last_ts, last_message_type, name, is_group, unread_count, has_mention;

  // Whether refreshing the chat with this name and group flag would leave its row as it is.
  bool derived(const std::string& new_name, bool group) const {
    const bool renamed =
        !new_name.empty() && (name.is_null || name.text == "" || name.text == chat_id);
    return has_row && last_message.holds(preview.body) && last_ts.holds(preview.ts) &&
           last_message_type.holds(preview.type) && (!renamed || name.text == new_name) &&
           is_group.integer == std::int64_t{group} && unread_count.integer == unread &&
           (unread != 0 || has_mention.integer == 0);
  }
};

// Every chat id of the account with a top-level, non-feedback message, in ascending order (one
// index seek per chat id), with its newest such message, its unread count and its row: what
// last_message_per_chat lists and what the refresh of each reads, in one statement.
std::vector<ChatState> chat_states_on(SQLite::Database& db, const std::string& account) {
  return sql::collect(
      db,
      // The chat id is matched as text, as the statements of a refresh bind it.
      "WITH RECURSIVE ids(stored) AS ("
      " SELECT (SELECT MIN(chat_id) FROM messages WHERE account = ?1 AND chat_id > '')"
      " UNION ALL SELECT (SELECT MIN(chat_id) FROM messages WHERE account = ?1"
      " AND chat_id > ids.stored) FROM ids WHERE ids.stored IS NOT NULL),"
      " chat(stored, id) AS (SELECT stored, CAST(stored AS TEXT) FROM ids"
      " WHERE stored IS NOT NULL)"
      " SELECT chat.id, newest.body, newest.ts, newest.msg_type,"
      " (SELECT COUNT(*) FROM messages m WHERE m.account = ?1 AND m.chat_id = chat.id"
      " AND m.attached_to = '' AND m.is_client_feedback = 0 AND m.is_outgoing = 0"
      " AND m.read_receipt != 'Read' AND m.ts > COALESCE(chats.last_read_ts, 0)),"
      " chats.account IS NOT NULL, chats.last_message, chats.last_ts,"
      " chats.last_message_type, chats.name, chats.is_group, chats.unread_count,"
      " chats.has_mention"
      " FROM chat LEFT JOIN messages newest ON newest.rowid = (SELECT rowid FROM messages"
      " WHERE account = ?1 AND chat_id = chat.id AND attached_to = ''"
      " AND is_client_feedback = 0 ORDER BY ts DESC, rowid DESC LIMIT 1)"
      " LEFT JOIN chats ON chats.account = ?1 AND chats.id = chat.id"
      // Listed are the ids with such a message; for a text id that message is the newest.
      " WHERE newest.rowid IS NOT NULL OR (typeof(chat.stored) != 'text' AND EXISTS (SELECT 1"
      " FROM messages WHERE account = ?1 AND chat_id = chat.stored AND attached_to = ''"
      " AND is_client_feedback = 0))"
      " ORDER BY chat.stored",
      [](SQLite::Statement& row) {
        return ChatState{
            .chat_id = sql::text(row, 0),
            .preview = read_preview(row, 1),
            .unread = sql::integer(row, 4),
            .has_row = sql::integer(row, 5) != 0,
            .last_message = Stored::read(row, 6),
            .last_ts = Stored::read(row, 7),
            .last_message_type = Stored::read(row, 8),
            .name = Stored::read(row, 9),
            .is_group = Stored::read(row, 10),
            .unread_count = Stored::read(row, 11),
            .has_mention = Stored::read(row, 12),
        };
      },
      account);
}

// The pass over one account: every chat is derived from its messages in one read, and only the
// rows that do not hold what their refresh would write are written, chat by chat in ascending
// id order, as refreshing every chat in that order would leave them.
void repair_account_on(SQLite::Database& db, const std::string& account) {
  const auto group_ids = sql::collect(
      db, "SELECT id FROM chats WHERE account = ?1 AND is_group = 1",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
  const std::set<std::string> groups(group_ids.begin(), group_ids.end());
  for (const ChatState& chat : chat_states_on(db, account)) {
    // The id is bound as stored; it must parse as a JID to be a chat at all.
    const auto parsed = tessarin_core::models::parse_jid<ChatId>(chat.chat_id);
    if (!parsed) continue;
    const bool is_group = groups.contains(chat.chat_id);
    // Read now: the room's row may have been written for a chat before this one.
    const std::string name = name_on(db, account, *parsed, is_group);
    if (chat.derived(name, is_group)) continue;
    upsert_on(db, account, chat.chat_id, name, is_group, chat.preview);
    recount_on(db, account, chat.chat_id);
  }
}

}  // namespace

rt::Task<base::Result<UnreadCount>> recount_unread(Pool pool, std::string account,
                                                   std::string chat_id) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<UnreadCount> {
    return recount_on(db, account, chat_id);
  });
}

rt::Task<base::Result<std::string>> whisper_chat_name(Pool pool, std::string account,
                                                      ChatId chat_id, bool is_group) {
  const xmpp::FullJid* occupant = chat_id.occupant();
  if (!occupant || is_group) co_return std::string();
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::string> {
    return whisper_on(db, account, *occupant);
  });
}

rt::Task<base::Result<void>> refresh_chat_from_messages(Pool pool, std::string account,
                                                        std::string chat_id, ChatId parsed,
                                                        bool is_group) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    refresh_on(db, account, chat_id, parsed, is_group);
    return base::ok();
  });
}

rt::Task<base::Result<void>> repair_account_scoped_chats(Pool pool) {
  auto accounts = co_await account::list_accounts(pool);
  if (!accounts) co_return std::move(accounts.error());
  for (const std::string& account : *accounts) {
    // One connection for the account's chats: the statements still commit one by one.
    auto repaired = co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
      repair_account_on(db, account);
      return base::ok();
    });
    if (!repaired) co_return repaired;
  }
  co_return base::ok();
}

std::optional<bool> chat_is_group(SQLite::Database& db, std::string_view account,
                                  std::string_view id) {
  auto is_group = sql::first(
      db, "SELECT is_group FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
      [](SQLite::Statement& row) { return sql::integer(row, 0); }, account, id);
  if (!is_group) return std::nullopt;
  return *is_group != 0;
}

rt::Task<base::Result<bool>> chat_is_group(Pool pool, std::string account, std::string chat_id) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return chat_is_group(db, account, chat_id).value_or(false);
  });
}

std::string normalized_direct_chat_id(SQLite::Database& db, std::string_view account,
                                      std::string_view full_jid, std::string_view bare_jid) {
  auto kept = sql::first(
      db,
      "SELECT EXISTS(SELECT 1 FROM chats WHERE account = ?1 AND id = ?2) AS pinned,\n"
      "                EXISTS(SELECT 1 FROM chats WHERE account = ?1 AND id = ?3 AND is_group = 1)"
      " AS room",
      [](SQLite::Statement& row) { return sql::integer(row, 0) != 0 || sql::integer(row, 1) != 0; },
      account, full_jid, bare_jid);
  return std::string(kept.value_or(false) ? full_jid : bare_jid);
}

}  // namespace tessarin_data::db::chat
