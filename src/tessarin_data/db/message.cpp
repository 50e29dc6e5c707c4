#include "tessarin_data/db/message.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tessarin_data::db::message {

rt::Task<base::Result<std::vector<LastMessageRow>>> last_message_per_chat(Pool pool,
                                                                          std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<LastMessageRow>> {
        // With MAX() as the only aggregate, SQLite takes the other columns from a row that holds
        // the maximum.
        SQLite::Statement query(
            db,
            "SELECT chat_id, uid, body, MAX(ts) FROM messages"
            " WHERE account = ?1 AND attached_to = '' AND is_client_feedback = 0"
            " GROUP BY chat_id");
        query.bind(1, account);
        std::vector<LastMessageRow> rows;
        while (query.executeStep()) {
          rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(),
                          query.getColumn(2).getString(), query.getColumn(3).getInt64()});
        }
        return rows;
      });
}

}  // namespace tessarin_data::db::message
