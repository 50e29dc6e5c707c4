#include "tessarin_data/db/muc.hpp"

#include <utility>

#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::muc {

std::optional<std::string> load_occupant_id_for_nick(SQLite::Database& db, std::string_view account,
                                                     std::string_view room, std::string_view nick) {
  if (nick.empty()) return std::nullopt;
  // The CASE keeps the JSON functions away from text that is no JSON (they would fail on it);
  // a list holding anything but texts is as damaged as one that does not parse.
  return sql::first(
      db,
      "SELECT occupant_id FROM muc_occupant_identifiers"
      " WHERE account = ?1 AND room_jid = ?2 AND CASE"
      " WHEN json_valid(nicks_json) AND json_type(nicks_json) = 'array' THEN"
      " NOT EXISTS (SELECT 1 FROM json_each(nicks_json) WHERE type != 'text')"
      " AND EXISTS (SELECT 1 FROM json_each(nicks_json) WHERE value = ?3)"
      " ELSE 0 END"
      " ORDER BY last_seen_at DESC LIMIT 1",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account, room, nick);
}

notify::MucMentionContext load_muc_mention_context(SQLite::Database& db, std::string_view account,
                                                   std::string_view room, std::string_view own_nick,
                                                   std::string_view sender_nick) {
  static constexpr const char* kOccupantRow =
      "SELECT affiliation, role FROM muc_occupants"
      " WHERE account = ?1 AND room_jid = ?2 AND nick = ?3 LIMIT 1";
  notify::MucMentionContext context;
  context.own_occupant_id = load_occupant_id_for_nick(db, account, room, own_nick);
  if (auto own = sql::first(
          db, kOccupantRow,
          [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::text(row, 1)); },
          account, room, own_nick)) {
    context.own_affiliation = std::move(own->first);
    context.own_role = std::move(own->second);
  }
  if (!sender_nick.empty()) {
    context.sender_role =
        sql::first(
            db, kOccupantRow, [](SQLite::Statement& row) { return sql::text(row, 1); }, account,
            room, sender_nick)
            .value_or(std::string());
  }
  context.permissions = disco::cached_mention_permissions(db, account, room);
  return context;
}

rt::Task<base::Result<notify::MucMentionContext>> load_muc_mention_context(
    Pool pool, std::string account, std::string room, std::string own_nick,
    std::string sender_nick) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<notify::MucMentionContext> {
    return load_muc_mention_context(db, account, room, own_nick, sender_nick);
  });
}

}  // namespace tessarin_data::db::muc
