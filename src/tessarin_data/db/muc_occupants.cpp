/*
 * Stores what is known about a room's people in three tables. Each public function first returns
 * success for input with nothing to store, then does its work inside one pool transaction, so a
 * failure part-way leaves no partial change. The lambdas capture by reference: the arguments live
 * in the coroutine frame, which stays alive while the transaction is awaited.
 */
#include "tessarin_data/db/muc_occupants.hpp"

#include <algorithm>
#include <utility>

#include "tessarin_data/db/json_texts.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::muc {
namespace {

// REPLACE swaps the whole row, so an upsert without a real JID clears one stored earlier under
// that nick. This differs from record_occupant_identifier, which keeps a known JID.
void write_occupant_row(SQLite::Database& db, const std::string& account, const std::string& room,
                        const OccupantUpsert& occupant) {
  if (occupant.nick.empty()) return;
  sql::execute(db,
               "INSERT OR REPLACE INTO muc_occupants (account, room_jid, nick, affiliation, role,"
               " real_jid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               account, room, occupant.nick, occupant.affiliation, occupant.role,
               occupant.real_jid);
}

// Removing a nick that has no row changes nothing and is not an error.
void delete_occupant_row(SQLite::Database& db, const std::string& account, const std::string& room,
                         const std::string& nick) {
  if (nick.empty()) return;
  sql::execute(db, "DELETE FROM muc_occupants WHERE account = ?1 AND room_jid = ?2 AND nick = ?3",
               account, room, nick);
}

}  // namespace

rt::Task<base::Result<void>> update_occupant_batch(Pool pool, std::string account, std::string room,
                                                   std::vector<OccupantMutation> mutations) {
  if (mutations.empty()) co_return base::ok();
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    // Later changes see the earlier ones: an upsert of ann followed by a rename from ann to anna
    // leaves only anna.
    for (const OccupantMutation& mutation : mutations) {
      if (const auto* upsert = std::get_if<OccupantUpsert>(&mutation)) {
        write_occupant_row(db, account, room, *upsert);
      } else if (const auto* removal = std::get_if<OccupantRemove>(&mutation)) {
        delete_occupant_row(db, account, room, removal->nick);
      } else if (const auto* rename = std::get_if<OccupantRename>(&mutation)) {
        // The old row must go first. If both nicks were equal, deleting second would remove the
        // row just written. An empty old nick makes this a plain upsert, an empty new one a plain
        // removal.
        delete_occupant_row(db, account, room, rename->old_nick);
        write_occupant_row(db, account, room, rename->now);
      }
    }
    return base::ok();
  });
}

rt::Task<base::Result<void>> add_members(Pool pool, std::string account, std::string room,
                                         std::vector<std::string> members) {
  if (members.empty()) co_return base::ok();
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const std::string& member : members) {
      // A blank entry is passed over without giving up the rest of the list.
      if (member.empty()) continue;
      sql::execute(db,
                   "INSERT OR IGNORE INTO muc_members (account, room_jid, member_jid)"
                   " VALUES (?1, ?2, ?3)",
                   account, room, member);
    }
    return base::ok();
  });
}

rt::Task<base::Result<void>> record_occupant_identifier(Pool pool, std::string account,
                                                        std::string room, std::string occupant_id,
                                                        std::string nick,
                                                        std::optional<std::string> real_jid,
                                                        std::int64_t now) {
  // Skipped input still reports success, so the caller cannot tell it from a recorded sighting.
  // The limit counts bytes, not characters.
  if (account.empty() || room.empty() || nick.empty() || occupant_id.empty() ||
      occupant_id.size() > kMaxOccupantIdBytes) {
    co_return base::ok();
  }
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    // Reading the list in the same transaction as the write keeps a nick added by another writer
    // in between from being lost.
    auto stored = sql::first(
        db,
        "SELECT nicks_json FROM muc_occupant_identifiers WHERE account = ?1 AND room_jid = ?2"
        " AND occupant_id = ?3",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account, room, occupant_id);
    if (!stored) {
      // ?5 fills both times, so a first sighting at 10 is stored as 10 and 10. The update below
      // leaves first_seen_at alone.
      sql::execute(db,
                   "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id,"
                   " nicks_json, first_seen_at, last_seen_at, real_jid)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
                   account, room, occupant_id, json_texts::encode({nick}).value_or("[]"), now,
                   real_jid);
      return base::ok();
    }
    // Text that is not a valid list decodes to no nicks, so a damaged row is rebuilt from this
    // sighting on.
    std::vector<std::string> nicks = json_texts::decode(*stored);
    // Nicks stay in the order of their first sighting, so the last entry need not be the one in
    // use now.
    if (std::ranges::find(nicks, nick) == nicks.end()) nicks.push_back(nick);
    // NULLIF turns an empty JID into NULL and COALESCE then falls back to the stored one, so both
    // a missing and an empty JID keep what is known. last_seen_at takes `now` as given, even if it
    // is earlier than the stored time.
    sql::execute(db,
                 "UPDATE muc_occupant_identifiers SET nicks_json = ?4, last_seen_at = ?5,"
                 " real_jid = COALESCE(NULLIF(?6, ''), real_jid)"
                 " WHERE account = ?1 AND room_jid = ?2 AND occupant_id = ?3",
                 account, room, occupant_id, json_texts::encode(nicks).value_or("[]"), now,
                 real_jid);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::muc
