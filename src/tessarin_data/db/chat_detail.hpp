#pragma once

// What the sources of tessarin_data::db::chat share: the steps that several operations run on a
// connection they hold (inside a pool's run()). They throw SQLite::Exception. Include this in
// those sources only (it brings SQLiteCpp in).

#include <string>
#include <unordered_set>
#include <utility>

#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/sql.hpp"

// The name a chat row keeps when a chat record or message names it (`excluded.name` in an
// upsert): a non-empty new name replaces only an empty stored name or one equal to the id.
#define TESSARIN_CHAT_NAME_RULE                                           \
  "CASE WHEN excluded.name <> ''"                                         \
  " AND (chats.name IS NULL OR chats.name = '' OR chats.name = chats.id)" \
  " THEN excluded.name ELSE chats.name END"

namespace tessarin_data::db::chat::detail {

// recount_unread on the caller's connection.
UnreadCount recount_on(SQLite::Database& db, const std::string& account,
                       const std::string& chat_id);

// The whisper name of an occupant chat (see whisper_chat_name).
std::string whisper_on(SQLite::Database& db, const std::string& account,
                       const xmpp::FullJid& occupant);

// whisper_chat_name on the caller's connection: the empty text for a group chat or an id that
// names no occupant.
std::string name_on(SQLite::Database& db, const std::string& account,
                    const tessarin_core::models::ChatId& chat_id, bool is_group);

// The set of the non-empty texts in the first column of a query's rows.
template <class... Values>
std::unordered_set<std::string> id_set(SQLite::Database& db, const char* text,
                                       const Values&... values) {
  std::unordered_set<std::string> ids;
  sql::Prepared query(db, text);
  sql::bind(*query, values...);
  while (query->executeStep()) {
    std::string id = sql::text(*query, 0);
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace tessarin_data::db::chat::detail
