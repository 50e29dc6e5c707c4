/*
 * Finds the newest top-level message of each chat in one grouped query, offered both on a
 * connection the caller holds and as a task on the pool.
 */
#include "tessarin_data/db/message.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

std::vector<LastMessageRow> last_message_per_chat(SQLite::Database& db,
                                                  const std::string& account) {
  // With MAX() as the only aggregate, SQLite takes the other columns from a row that holds the
  // maximum.
  return sql::collect(
      db,
      "SELECT chat_id, uid, body, MAX(ts) FROM messages WHERE account = ?1 AND chat_id != ''"
      " AND attached_to = '' AND is_client_feedback = 0 GROUP BY chat_id",
      [](SQLite::Statement& row) {
        return LastMessageRow{sql::text(row, 0), sql::text(row, 1), sql::text(row, 2),
                              sql::integer(row, 3)};
      },
      account);
}

rt::Task<base::Result<std::vector<LastMessageRow>>> last_message_per_chat(Pool pool,
                                                                          std::string account) {
  // Capturing by reference works because this is a coroutine: account lives in its frame, which
  // stays alive while the pool's work is awaited.
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<LastMessageRow>> {
        return last_message_per_chat(db, account);
      });
}

}  // namespace tessarin_data::db::message
