#include "tessarin_data/db/chat.hpp"

#include <optional>
#include <set>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "tessarin_data/db/account.hpp"
#include "tessarin_data/db/message.hpp"

namespace tessarin_data::db::chat {
namespace {

using tessarin_core::models::ChatId;

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

template <class T>
void bind_optional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

}  // namespace

rt::Task<base::Result<UnreadCount>> recount_unread(Pool pool, std::string account,
                                                   std::string chat_id) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<UnreadCount> {
    SQLite::Statement count(
        db,
        "SELECT COUNT(*) FROM messages WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
        " AND is_client_feedback = 0 AND is_outgoing = 0 AND read_receipt != 'Read'"
        " AND ts > COALESCE((SELECT last_read_ts FROM chats WHERE account = ?1 AND id = ?2), 0)");
    count.bind(1, account);
    count.bind(2, chat_id);
    count.executeStep();
    UnreadCount result{.count = count.getColumn(0).getInt64()};

    SQLite::Statement update(db,
                             "UPDATE chats SET unread_count = ?3,"
                             " has_mention = CASE WHEN ?3 = 0 THEN 0 ELSE has_mention END"
                             " WHERE account = ?1 AND id = ?2");
    update.bind(1, account);
    update.bind(2, chat_id);
    update.bind(3, result.count);
    update.exec();

    SQLite::Statement mention(
        db, "SELECT has_mention FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1");
    mention.bind(1, account);
    mention.bind(2, chat_id);
    if (mention.executeStep()) result.has_mention = mention.getColumn(0).getInt64() != 0;
    return result;
  });
}

rt::Task<base::Result<std::string>> whisper_chat_name(Pool pool, std::string account,
                                                      ChatId chat_id, bool is_group) {
  const xmpp::FullJid* occupant = chat_id.occupant();
  if (!occupant || is_group) co_return std::string();
  const std::string room = occupant->to_bare().str();
  struct Room {
    bool is_group = false;
    std::string label;
  };
  auto found = co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<Room>> {
    SQLite::Statement query(
        db,
        "SELECT chats.is_group, COALESCE(NULLIF(chats.name, ''), NULLIF(bookmarks.name, ''), '')"
        " FROM chats LEFT JOIN bookmarks"
        " ON bookmarks.account = chats.account AND bookmarks.room_jid = chats.id"
        " WHERE chats.account = ?1 AND chats.id = ?2 LIMIT 1");
    query.bind(1, account);
    query.bind(2, room);
    if (!query.executeStep()) return std::optional<Room>();
    return std::optional<Room>(
        Room{query.getColumn(0).getInt64() != 0, query.getColumn(1).getString()});
  });
  if (!found) co_return std::move(found.error());
  if (!*found) co_return std::string();
  if (!(*found)->is_group) co_return std::move((*found)->label);
  const std::string& label = (*found)->label.empty() ? room : (*found)->label;
  co_return std::string(occupant->resource()) + " (" + label + ")";
}

rt::Task<base::Result<void>> refresh_chat_from_messages(Pool pool, std::string account,
                                                        std::string chat_id, ChatId parsed,
                                                        bool is_group) {
  auto name = co_await whisper_chat_name(pool, account, std::move(parsed), is_group);
  if (!name) co_return std::move(name.error());

  auto refreshed = co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    SQLite::Statement newest(db,
                             "SELECT body, ts, msg_type FROM messages"
                             " WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
                             " AND is_client_feedback = 0 ORDER BY ts DESC, rowid DESC LIMIT 1");
    newest.bind(1, account);
    newest.bind(2, chat_id);
    std::optional<std::string> body, type;
    std::optional<std::int64_t> ts;
    if (newest.executeStep()) {
      body = optional_text(newest.getColumn(0));
      if (!newest.getColumn(1).isNull()) ts = newest.getColumn(1).getInt64();
      type = optional_text(newest.getColumn(2));
    }

    SQLite::Statement upsert(
        db,
        "INSERT INTO chats (id, account, name, is_group, last_message, last_ts, last_message_type)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(account, id) DO UPDATE SET"
        " name = CASE WHEN excluded.name <> ''"
        " AND (chats.name IS NULL OR chats.name = '' OR chats.name = chats.id)"
        " THEN excluded.name ELSE chats.name END,"
        " is_group = excluded.is_group, last_message = excluded.last_message,"
        " last_ts = excluded.last_ts, last_message_type = excluded.last_message_type");
    upsert.bind(1, chat_id);
    upsert.bind(2, account);
    upsert.bind(3, *name);
    upsert.bind(4, is_group ? 1 : 0);
    bind_optional(upsert, 5, body);
    bind_optional(upsert, 6, ts);
    bind_optional(upsert, 7, type);
    upsert.exec();
    return base::ok();
  });
  if (!refreshed) co_return refreshed;

  auto recounted = co_await recount_unread(std::move(pool), std::move(account), std::move(chat_id));
  if (!recounted) co_return std::move(recounted.error());
  co_return base::ok();
}

rt::Task<base::Result<void>> repair_account_scoped_chats(Pool pool) {
  auto accounts = co_await account::list_accounts(pool);
  if (!accounts) co_return std::move(accounts.error());
  for (const std::string& account : *accounts) {
    auto groups =
        co_await pool.run([&](SQLite::Database& db) -> base::Result<std::set<std::string>> {
          SQLite::Statement query(db, "SELECT id FROM chats WHERE account = ?1 AND is_group = 1");
          query.bind(1, account);
          std::set<std::string> ids;
          while (query.executeStep()) ids.insert(query.getColumn(0).getString());
          return ids;
        });
    if (!groups) co_return std::move(groups.error());

    auto chats = co_await message::last_message_per_chat(pool, account);
    if (!chats) co_return std::move(chats.error());
    for (const message::LastMessageRow& row : *chats) {
      auto parsed = tessarin_core::models::parse_jid<ChatId>(row.chat_id);
      if (!parsed) continue;
      auto refreshed = co_await refresh_chat_from_messages(
          pool, account, row.chat_id, std::move(*parsed), groups->contains(row.chat_id));
      if (!refreshed) co_return refreshed;
    }
  }
  co_return base::ok();
}

}  // namespace tessarin_data::db::chat
