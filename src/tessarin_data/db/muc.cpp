/*
 * Gathers what the mention rule needs to know of a room and reads and clears the ledger that
 * spaces out rejoin attempts. The functions taking a connection do the queries directly, while
 * those taking a Pool run their work through pool.run(). Rejoin entries are loaded into a map by
 * room, and is_due() then decides from an entry alone, without the database.
 */
#include "tessarin_data/db/muc.hpp"

#include <algorithm>
#include <utility>

#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::muc {

// The search happens inside SQLite: a stored list ["ann","Bob"] matches Bob but not bob, and
// ["ann",3] is passed over even for ann.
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
  // Without a row for the own nick, affiliation and role keep the defaults of the context.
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
  // The lambda refers to the coroutine's parameters. They are taken by value and live in its frame
  // until the awaited work ends; reference parameters could dangle.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<notify::MucMentionContext> {
    return load_muc_mention_context(db, account, room, own_nick, sender_nick);
  });
}

bool MucJoinRetry::is_due(std::int64_t now) const {
  if (denied) return false;
  // Clamping first keeps the shift between 0 and 5: 1 failure waits 45 s, 3 wait 180 s, 6 or more
  // wait 1440 s. A count of 0 is treated as 1.
  const std::int64_t doublings = std::clamp<std::int64_t>(failures, 1, 6) - 1;
  const std::int64_t delay = std::int64_t{45} << doublings;
  // Due exactly when the delay is reached. A clock set back before the last failure gives a
  // negative difference, so the room waits.
  return now - last_failure_at >= delay;
}

rt::Task<base::Result<std::map<std::string, MucJoinRetry>>> load_join_retries(Pool pool,
                                                                              std::string account) {
  using Ledger = std::map<std::string, MucJoinRetry>;
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<Ledger> {
    Ledger ledger;
    sql::Prepared query(db,
                        "SELECT room_jid, failures, last_failure_at, denied\n"
                        "FROM muc_join_retry WHERE account = ?1");
    sql::bind(*query, account);
    while (query->executeStep()) {
      ledger.insert_or_assign(sql::text(*query, 0),
                              MucJoinRetry{sql::integer(*query, 1), sql::integer(*query, 2),
                                           sql::integer(*query, 3) != 0});
    }
    return ledger;
  });
}

rt::Task<base::Result<void>> clear_join_failure(Pool pool, std::string account, std::string room) {
  // A room without an entry deletes nothing and still succeeds.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM muc_join_retry WHERE account = ?1 AND room_jid = ?2", account,
                 room);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::muc
