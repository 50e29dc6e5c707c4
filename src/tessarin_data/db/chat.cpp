#include "tessarin_data/db/chat.hpp"

#include <optional>
#include <set>
#include <utility>

#include "tessarin_data/db/account.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::chat {
namespace {

using tessarin_core::models::ChatId;

// The operations on a connection the caller holds; they throw SQLite::Exception. Each statement
// commits on its own.

std::int64_t read_integer(SQLite::Statement& row) {
  return sql::integer(row, 0);
}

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

// The whisper name of an occupant chat that is not a group chat.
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

void refresh_on(SQLite::Database& db, const std::string& account, const std::string& chat_id,
                const ChatId& parsed, bool is_group) {
  struct Preview {
    std::optional<std::string> body;
    std::optional<std::int64_t> ts;
    std::optional<std::string> type;
  };
  const Preview preview =
      sql::first(
          db,
          "SELECT body, ts, msg_type FROM messages"
          " WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
          " AND is_client_feedback = 0 ORDER BY ts DESC, rowid DESC LIMIT 1",
          [](SQLite::Statement& row) {
            return Preview{sql::optional_text(row, 0), sql::optional_integer(row, 1),
                           sql::optional_text(row, 2)};
          },
          account, chat_id)
          .value_or(Preview());
  const std::string name = name_on(db, account, parsed, is_group);
  sql::execute(db,
               "INSERT INTO chats"
               " (id, account, name, is_group, last_message, last_ts, last_message_type)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(account, id) DO UPDATE SET"
               " name = CASE WHEN excluded.name <> ''"
               " AND (chats.name IS NULL OR chats.name = '' OR chats.name = chats.id)"
               " THEN excluded.name ELSE chats.name END,"
               " is_group = excluded.is_group, last_message = excluded.last_message,"
               " last_ts = excluded.last_ts, last_message_type = excluded.last_message_type",
               chat_id, account, name, is_group, preview.body, preview.ts, preview.type);
  recount_on(db, account, chat_id);
}

// The pass over one account.
void repair_account_on(SQLite::Database& db, const std::string& account) {
  const auto group_ids = sql::collect(
      db, "SELECT id FROM chats WHERE account = ?1 AND is_group = 1",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
  const std::set<std::string> groups(group_ids.begin(), group_ids.end());
  for (const message::LastMessageRow& row : message::last_message_per_chat(db, account)) {
    // The id is bound as stored; it must parse as a JID to be a chat at all.
    const auto parsed = tessarin_core::models::parse_jid<ChatId>(row.chat_id);
    if (!parsed) continue;
    refresh_on(db, account, row.chat_id, *parsed, groups.contains(row.chat_id));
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
