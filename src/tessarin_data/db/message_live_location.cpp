/*
 * Ends a live-location session by rewriting the media metadata of the message that carries it:
 * find the row, parse its JSON, set the flag and write the whole text back. The first overload
 * does this on a connection the caller holds, and the second runs the first on a pool connection.
 */
#include "tessarin_data/db/message_live_location.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

bool mark_live_location_stopped(SQLite::Database& db, const std::string& account,
                                const std::string& chat_id, const std::string& session_id,
                                const std::string& sender) {
  // An own session is the own account's, whichever of its clients sent the message.
  auto row = sql::first(
      db,
      "SELECT uid, media_meta FROM messages WHERE account = ?1 AND chat_id = ?2"
      " AND json_valid(media_meta) AND json_extract(media_meta, '$.live_location.session_id') = ?3"
      " AND (sender = ?4 OR (?4 = ?1 AND is_outgoing = 1)) LIMIT 1",
      [](SQLite::Statement& found) {
        return std::pair(sql::text(found, 0), sql::optional_text(found, 1));
      },
      account, chat_id, session_id, sender);
  if (!row) return false;
  // With exceptions turned off, bad or empty text parses to a discarded value, which is not an
  // object, so the check below returns false instead of throwing.
  nlohmann::json meta = nlohmann::json::parse(row->second.value_or(""), nullptr, false);
  if (!meta.is_object() || !meta.contains("live_location") || !meta["live_location"].is_object()) {
    return false;
  }
  meta["live_location"]["stopped"] = true;
  sql::execute(db, "UPDATE messages SET media_meta = ?3 WHERE account = ?1 AND uid = ?2", account,
               row->first, meta.dump());
  return true;
}

rt::Task<base::Result<bool>> mark_live_location_stopped(Pool pool, std::string account,
                                                        std::string chat_id, std::string session_id,
                                                        std::string sender) {
  // Capturing by reference works because the parameters live in this coroutine's frame, which
  // lasts until the awaited run has finished.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return mark_live_location_stopped(db, account, chat_id, session_id, sender);
  });
}

}  // namespace tessarin_data::db::message
