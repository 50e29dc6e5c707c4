// Who is in a room: occupants, members and occupant ids. Part of tessarin_data::db::muc.

#include <unordered_set>

#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/muc.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tessarin_data/db/json_texts.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::muc {
namespace {

// Stored identifier rows may hold either NULL or an empty text for an unknown real JID. Both come
// out as nullopt here, so callers test one case. load_room_occupants does not go through this
// function and returns an empty text as it is stored.
std::optional<std::string> non_empty_real_jid(std::optional<std::string> jid) {
  if (jid && jid->empty()) return std::nullopt;
  return jid;
}

// The texts of a one-column query bound to the account and the room.
std::vector<std::string> room_texts(SQLite::Database& db, const char* text,
                                    const std::string& account, const std::string& room) {
  // The two texts bind by position to ?1 and ?2, and just column 0 is read, so a query passed here
  // must put its one result first.
  return sql::collect(
      db, text, [](SQLite::Statement& row) { return sql::text(row, 0); }, account, room);
}

// One row of the recent-identifier query.
struct RecentIdentifier {
  // The nicks stand in the order they were first recorded, so the last one is the newest addition.
  // That is the one offered as the occupant's name.
  std::string occupant_id;
  std::vector<std::string> nicks;
  std::optional<std::string> real_jid;
};

// REPLACE removes a conflicting row and inserts a new one, so nothing of the old row survives. An
// upsert without a real JID therefore drops one that set_occupant_real_jid stored before, whereas
// record_occupant_identifier keeps a known real JID.
void write_occupant_row(SQLite::Database& db, const std::string& account, const std::string& room,
                        const OccupantUpsert& occupant) {
  // An entry without a nick is skipped rather than reported, so the rest of its batch is still
  // applied.
  if (occupant.nick.empty()) return;
  sql::execute(db,
               "INSERT OR REPLACE INTO muc_occupants (account, room_jid, nick, affiliation, role,"
               " real_jid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               account, room, occupant.nick, occupant.affiliation, occupant.role,
               occupant.real_jid);
}

void delete_occupant_row(SQLite::Database& db, const std::string& account, const std::string& room,
                         const std::string& nick) {
  // Makes a rename with an empty old nick act as a plain upsert of the new occupant.
  if (nick.empty()) return;
  sql::execute(db, "DELETE FROM muc_occupants WHERE account = ?1 AND room_jid = ?2 AND nick = ?3",
               account, room, nick);
}

}  // namespace

// Applies the mutations in vector order inside one transaction, so later entries see the effect of
// earlier ones and a failing statement undoes the whole batch. The lambda captures the parameters
// by reference; they live in this coroutine's frame, which co_await keeps alive until the
// transaction has ended.
rt::Task<base::Result<void>> update_occupant_batch(Pool pool, std::string account, std::string room,
                                                   std::vector<OccupantMutation> mutations) {
  // An empty batch succeeds without opening a transaction.
  if (mutations.empty()) co_return base::ok();
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const OccupantMutation& mutation : mutations) {
      if (const auto* upsert = std::get_if<OccupantUpsert>(&mutation)) {
        write_occupant_row(db, account, room, *upsert);
      } else if (const auto* removal = std::get_if<OccupantRemove>(&mutation)) {
        delete_occupant_row(db, account, room, removal->nick);
      } else if (const auto* rename = std::get_if<OccupantRename>(&mutation)) {
        // The old row must go first. If both nicks are equal, as when a rename from "ann" to "ann"
        // brings a new role, the reverse order would delete the row just written.
        delete_occupant_row(db, account, room, rename->old_nick);
        write_occupant_row(db, account, room, rename->now);
      }
    }
    return base::ok();
  });
}

// Adds to the stored members and takes none away, so a JID missing from the list keeps its row.
// The rows go in together in one transaction.
rt::Task<base::Result<void>> add_members(Pool pool, std::string account, std::string room,
                                         std::vector<std::string> members) {
  if (members.empty()) co_return base::ok();
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const std::string& member : members) {
      if (member.empty()) continue;
      // IGNORE turns a member who is already stored into a no-op instead of a constraint error
      // that would end the batch. For "ann@x", "", "ann@x", "bob@x" two rows result.
      sql::execute(db,
                   "INSERT OR IGNORE INTO muc_members (account, room_jid, member_jid)"
                   " VALUES (?1, ?2, ?3)",
                   account, room, member);
    }
    return base::ok();
  });
}

// Records one sighting of an occupant id by reading the stored nick list, merging the nick in
// memory and writing the list back. The read and the write share a transaction, because another
// sighting written between them would lose its nick.
rt::Task<base::Result<void>> record_occupant_identifier(Pool pool, std::string account,
                                                        std::string room, std::string occupant_id,
                                                        std::string nick,
                                                        std::optional<std::string> real_jid,
                                                        std::int64_t now) {
  // Unusable input counts as success and writes nothing. The size is measured in bytes, and an id
  // of exactly kMaxOccupantIdBytes is still accepted.
  if (account.empty() || room.empty() || nick.empty() || occupant_id.empty() ||
      occupant_id.size() > kMaxOccupantIdBytes) {
    co_return base::ok();
  }
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    auto stored = sql::first(
        db,
        "SELECT nicks_json FROM muc_occupant_identifiers WHERE account = ?1 AND room_jid = ?2"
        " AND occupant_id = ?3",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account, room, occupant_id);
    if (!stored) {
      // ?5 is used twice, so a first sighting starts with equal first and last times. The real JID
      // is stored as given, even when empty; non_empty_real_jid evens that out on reading.
      sql::execute(db,
                   "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id,"
                   " nicks_json, first_seen_at, last_seen_at, real_jid)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
                   account, room, occupant_id, json_texts::encode({nick}).value_or("[]"), now,
                   real_jid);
      return base::ok();
    }
    // A list that cannot be decoded comes back empty, so it restarts with the current nick instead
    // of failing the sighting.
    std::vector<std::string> nicks = json_texts::decode(*stored);
    // A nick already in the list keeps its place: sightings as ann, anna and ann again leave
    // ["ann","anna"]. Only an unknown nick goes to the end, where load_absent_occupant_candidates
    // looks for the name.
    if (std::ranges::find(nicks, nick) == nicks.end()) nicks.push_back(nick);
    // NULLIF makes an empty real JID NULL, and COALESCE then falls back to the stored value, so a
    // sighting without a real JID cannot erase a known one. A non-empty one replaces it.
    // first_seen_at is left alone.
    sql::execute(db,
                 "UPDATE muc_occupant_identifiers SET nicks_json = ?4, last_seen_at = ?5,"
                 " real_jid = COALESCE(NULLIF(?6, ''), real_jid)"
                 " WHERE account = ?1 AND room_jid = ?2 AND occupant_id = ?3",
                 account, room, occupant_id, json_texts::encode(nicks).value_or("[]"), now,
                 real_jid);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<std::string>>> load_members(Pool pool, std::string account,
                                                              std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    return room_texts(db,
                      "SELECT member_jid FROM muc_members\n"
                      "WHERE account = ?1 AND room_jid = ?2\n"
                      "ORDER BY member_jid",
                      account, room);
  });
}

rt::Task<base::Result<std::vector<std::string>>> load_rooms_for_member(Pool pool,
                                                                       std::string account,
                                                                       std::string member) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    // The member JID travels through the room parameter of room_texts. That works because only its
    // position matters: here ?2 is compared with member_jid.
    return room_texts(db,
                      "SELECT DISTINCT room_jid FROM muc_members\n"
                      "WHERE account = ?1 AND member_jid = ?2\n"
                      "ORDER BY room_jid",
                      account, member);
  });
}

// Joins the real JIDs of current occupants with the member list, so members who are not in the
// room are included. UNION drops duplicates, so someone who is both appears once. The query sets
// no order, and callers that need one must sort. Both halves reuse ?1 and ?2, which are bound
// once.
rt::Task<base::Result<std::vector<std::string>>> load_room_real_jids(Pool pool, std::string account,
                                                                     std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    return room_texts(db,
                      "SELECT real_jid AS jid FROM muc_occupants\n"
                      "WHERE account = ?1 AND room_jid = ?2 AND real_jid IS NOT NULL"
                      " AND real_jid <> ''\n"
                      "UNION\n"
                      "SELECT member_jid AS jid FROM muc_members\n"
                      "WHERE account = ?1 AND room_jid = ?2",
                      account, room);
  });
}

rt::Task<base::Result<std::vector<StoredOccupant>>> load_room_occupants(Pool pool,
                                                                        std::string account,
                                                                        std::string room) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<StoredOccupant>> {
        // Nicks sort by the column's collation, which puts "Bob" before "ann". An empty real JID
        // stays an empty text here and is distinct from NULL.
        return sql::collect(
            db,
            "SELECT nick, affiliation, role, real_jid FROM muc_occupants\n"
            "WHERE account = ?1 AND room_jid = ?2\n"
            "ORDER BY nick",
            [](SQLite::Statement& row) {
              return StoredOccupant{sql::text(row, 0), sql::text(row, 1), sql::text(row, 2),
                                    sql::optional_text(row, 3)};
            },
            account, room);
      });
}

rt::Task<base::Result<std::vector<std::string>>> load_room_nicks(Pool pool, std::string account,
                                                                 std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    return room_texts(
        db, "SELECT nick FROM muc_occupants WHERE account = ?1 AND room_jid = ?2 ORDER BY nick",
        account, room);
  });
}

// Looks the columns up by name, so a query using this mapper may select them in any order but must
// deliver room_jid, occupant_id, nicks_json and real_jid under exactly these names. A damaged nick
// list yields an empty vector and the row is still returned.
StoredOccupantIdentifier stored_occupant_identifier_from_row(SQLite::Statement& row) {
  auto real_jid = row.getColumn("real_jid");
  return StoredOccupantIdentifier{
      .room_jid = row.getColumn("room_jid").getString(),
      .occupant_id = row.getColumn("occupant_id").getString(),
      .nicks = json_texts::decode(row.getColumn("nicks_json").getString()),
      .real_jid = non_empty_real_jid(real_jid.isNull() ? std::nullopt
                                                       : std::optional(real_jid.getString())),
  };
}

// Returns every id recorded for the room, however long ago it was seen; the time window applies
// only to absent candidates.
rt::Task<base::Result<std::vector<StoredOccupantIdentifier>>> load_room_occupant_identifiers(
    Pool pool, std::string account, std::string room) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<StoredOccupantIdentifier>> {
        return sql::collect(db,
                            "SELECT room_jid, occupant_id, nicks_json, real_jid"
                            " FROM muc_occupant_identifiers\n"
                            "WHERE account = ?1 AND room_jid = ?2\n"
                            "ORDER BY occupant_id",
                            stored_occupant_identifier_from_row, account, room);
      });
}

rt::Task<base::Result<std::optional<std::string>>> load_occupant_id_for_nick(Pool pool,
                                                                             std::string account,
                                                                             std::string room,
                                                                             std::string nick) {
  // Without a nick there is nothing to look up, so the answer is "no id" and the pool is not used.
  if (nick.empty()) co_return std::nullopt;
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        // Picks the overload that takes an open database, not this coroutine again; the first
        // argument decides.
        return load_occupant_id_for_nick(db, account, room, nick);
      });
}

// Finds people seen recently who are not in the room now. It loads the ids inside the window,
// works out which of them the present nicks stand for, then walks the ids again newest first and
// gives each remaining one under its last nick. Both walks depend on the query's descending order.
rt::Task<base::Result<std::vector<AbsentOccupant>>> load_absent_occupant_candidates(
    Pool pool, std::string account, std::string room, std::set<std::string> present_nicks,
    std::int64_t limit, std::int64_t now) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<AbsentOccupant>> {
        // The bound is inclusive: an id last seen exactly kAbsentOccupantWindowSeconds ago still
        // counts, and one second older does not.
        const std::vector<RecentIdentifier> recent = sql::collect(
            db,
            "SELECT occupant_id, nicks_json, real_jid FROM muc_occupant_identifiers\n"
            "WHERE account = ?1 AND room_jid = ?2 AND last_seen_at >= ?3\n"
            "ORDER BY last_seen_at DESC",
            [](SQLite::Statement& row) {
              return RecentIdentifier{sql::text(row, 0), json_texts::decode(sql::text(row, 1)),
                                      non_empty_real_jid(sql::optional_text(row, 2))};
            },
            account, room, now - kAbsentOccupantWindowSeconds);
        // The ids present now: for each present nick, the most recent id seen under it.
        std::unordered_set<std::string> present_ids;
        // One pass, newest first: a nick's first holder is its most recent one.
        std::unordered_map<std::string_view, const std::string*> newest_holder;
        for (const RecentIdentifier& identifier : recent) {
          for (const std::string& nick : identifier.nicks) {
            // try_emplace leaves an existing entry alone. If an id seen 20 seconds ago and one
            // seen 30 seconds ago both list "dup", the first keeps it.
            newest_holder.try_emplace(nick, &identifier.occupant_id);
          }
        }
        for (const std::string& nick : present_nicks) {
          // Any nick in an id's list can match, not just its last. With "first" present, an id
          // listing "first" and "second" counts as present. A present nick that no recent id holds
          // is passed over.
          if (auto found = newest_holder.find(nick); found != newest_holder.end()) {
            present_ids.insert(*found->second);
          }
        }
        std::vector<AbsentOccupant> absent;
        std::unordered_set<std::string> taken;
        for (const RecentIdentifier& identifier : recent) {
          // A limit of zero or below means no limit. cmp_greater_equal compares the unsigned size
          // with the signed limit by value, without a sign conversion.
          if (limit >= 1 && std::cmp_greater_equal(absent.size(), limit)) break;
          if (present_ids.contains(identifier.occupant_id)) continue;
          // The last nick is the name to show, so an id with an empty or undecodable list, or with
          // a blank last nick, has nothing to offer.
          if (identifier.nicks.empty() || identifier.nicks.back().empty()) continue;
          // Each name is given once, and the most recently seen id wins it. Present ids were
          // skipped before this point and so do not use up their nick: an older id ending in the
          // same nick can still be returned.
          if (!taken.insert(identifier.nicks.back()).second) continue;
          absent.push_back(AbsentOccupant{identifier.nicks.back(), identifier.real_jid});
        }
        return absent;
      });
}

// Works in two steps: the chat's stored room nick says who the account is in the room, and the
// occupant row under that nick gives the affiliation. A failed nick lookup is passed on as an
// error, while a missing nick or a missing occupant row both give nullopt.
rt::Task<base::Result<std::optional<std::string>>> own_affiliation_in_room(Pool pool,
                                                                           std::string account,
                                                                           std::string room) {
  auto looking = chat::persisted_room_nick_for_chat(pool, account, room);
  auto nick = co_await std::move(looking);
  if (!nick) co_return std::move(nick.error());
  if (!*nick) co_return std::nullopt;
  // In **nick the first star opens the result and the second the optional; both were checked
  // above.
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return sql::first(
            db,
            "SELECT affiliation FROM muc_occupants\n"
            "WHERE account = ?1 AND room_jid = ?2 AND nick = ?3\n"
            "LIMIT 1",
            [](SQLite::Statement& row) { return sql::text(row, 0); }, account, room, **nick);
      });
}

// Changes an existing row and never creates one, so an unknown nick still returns success. The new
// JID is ?1 in this statement, which shifts account, room and nick one place compared with the
// other queries.
rt::Task<base::Result<void>> set_occupant_real_jid(Pool pool, std::string account, std::string room,
                                                   std::string nick, std::string real_jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "UPDATE muc_occupants SET real_jid = ?1\n"
                 "WHERE account = ?2 AND room_jid = ?3 AND nick = ?4",
                 real_jid, account, room, nick);
    return base::ok();
  });
}

// Clears the occupant rows alone; the room's members and recorded occupant ids stay.
rt::Task<base::Result<void>> delete_room_occupants(Pool pool, std::string account,
                                                   std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM muc_occupants WHERE account = ?1 AND room_jid = ?2", account,
                 room);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::muc
