/*
 * Finds a stored message by any of its ids in two steps within one pool job: first the chat that
 * holds it, then the full row through the lookup that needs account, chat and id.
 */
#include "tessarin_app/commands/helpers/stored_message.hpp"

#include <utility>

#include <SQLiteCpp/Database.h>

#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_app::commands::helpers {

rt::Task<base::Result<std::optional<tessarin_core::models::XmppMessage>>> load_account_message(
    tessarin_data::db::Pool pool, std::string account, std::string id) {
  if (id.empty()) co_return std::nullopt;
  auto loading = pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<tessarin_core::models::XmppMessage>> {
        // The CASE ranks a uid match 0, a stanza id match 1 and an origin id match 2, so LIMIT 1
        // keeps the strongest match when several rows carry the id.
        auto chat = tessarin_data::db::sql::first(
            db,
            "SELECT chat_id FROM messages WHERE account = ?1\n"
            "         AND (uid = ?2 OR stanza_id = ?2 OR origin_id = ?2)\n"
            "         ORDER BY CASE WHEN uid = ?2 THEN 0 WHEN stanza_id = ?2 THEN 1 ELSE 2 END\n"
            "         LIMIT 1",
            [](SQLite::Statement& row) { return tessarin_data::db::sql::text(row, 0); }, account,
            id);
        if (!chat) return std::nullopt;
        return tessarin_data::db::message::load_message_by_id(db, account, *chat, id);
      });
  co_return co_await std::move(loading);
}

}  // namespace tessarin_app::commands::helpers
