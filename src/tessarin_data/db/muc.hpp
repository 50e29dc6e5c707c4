#pragma once

// Group chats in the contact directory: who is in a room (`muc_occupants`, by nick), the real
// JIDs of its members (`muc_members`), the nicks each stable occupant id was seen with
// (`muc_occupant_identifiers`), the rejoin ledger (`muc_join_retry`) and what the mention rule
// needs to know of a room. tessarin_data::db::muc; the sources are muc.cpp and the folder muc/.
// Nicks compare byte for byte.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/notify.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tessarin_data::db::muc {

// One change of a room's stored occupant list. Roles and affiliations are the protocol words.
struct OccupantUpsert {
  std::string nick;
  std::string affiliation;
  std::string role;
  std::optional<std::string> real_jid;
  bool operator==(const OccupantUpsert&) const = default;
};
struct OccupantRemove {
  std::string nick;
  bool operator==(const OccupantRemove&) const = default;
};
// Left under `old_nick`, present under `now`'s nick.
struct OccupantRename {
  std::string old_nick;
  OccupantUpsert now;
  bool operator==(const OccupantRename&) const = default;
};
using OccupantMutation = std::variant<OccupantUpsert, OccupantRemove, OccupantRename>;

// Applies the room's changes in order in one transaction (a mutation with an empty nick is
// skipped); the first failure rolls all back. An empty list touches nothing.
rt::Task<base::Result<void>> update_occupant_batch(Pool pool, std::string account, std::string room,
                                                   std::vector<OccupantMutation> mutations);
// Adds the non-empty JIDs as members in one transaction, keeping rows that exist.
rt::Task<base::Result<void>> add_members(Pool pool, std::string account, std::string room,
                                         std::vector<std::string> members);

// The longest occupant id recorded.
inline constexpr std::size_t kMaxOccupantIdBytes = 128;
// Records one sighting of an occupant id with a nick in one transaction: the nick joins the
// id's list when new, the last-seen time moves, and a non-empty real JID replaces the stored
// one. Does nothing for an empty account, room or nick, or an id empty or over the limit.
rt::Task<base::Result<void>> record_occupant_identifier(Pool pool, std::string account,
                                                        std::string room, std::string occupant_id,
                                                        std::string nick,
                                                        std::optional<std::string> real_jid,
                                                        std::int64_t now);

// A present occupant.
struct StoredOccupant {
  std::string nick;
  std::string affiliation;
  std::string role;
  // NULL reads as none; an empty text stays empty.
  std::optional<std::string> real_jid;

  bool operator==(const StoredOccupant&) const = default;
};

// An occupant id with every nick seen under it, in order of first appearance.
struct StoredOccupantIdentifier {
  std::string room_jid;
  std::string occupant_id;
  std::vector<std::string> nicks;
  // None when NULL or empty.
  std::optional<std::string> real_jid;

  bool operator==(const StoredOccupantIdentifier&) const = default;
};

// Someone seen in the room recently who is not present now.
struct AbsentOccupant {
  std::string nick;
  // None when NULL or empty.
  std::optional<std::string> real_jid;

  bool operator==(const AbsentOccupant&) const = default;
};

// How long an occupant id counts as recently seen.
inline constexpr std::int64_t kAbsentOccupantWindowSeconds = 30 * 24 * 60 * 60;

// The room's member JIDs in byte order.
rt::Task<base::Result<std::vector<std::string>>> load_members(Pool pool, std::string account,
                                                              std::string room);
// The rooms the JID is a member of, in byte order.
rt::Task<base::Result<std::vector<std::string>>> load_rooms_for_member(Pool pool,
                                                                       std::string account,
                                                                       std::string member);
// The real JIDs known for the room, of occupants (not empty) and members, each once, in no
// promised order.
rt::Task<base::Result<std::vector<std::string>>> load_room_real_jids(Pool pool, std::string account,
                                                                     std::string room);
// The present occupants by nick.
rt::Task<base::Result<std::vector<StoredOccupant>>> load_room_occupants(Pool pool,
                                                                        std::string account,
                                                                        std::string room);
// The present nicks in byte order.
rt::Task<base::Result<std::vector<std::string>>> load_room_nicks(Pool pool, std::string account,
                                                                 std::string room);
// Every occupant id of the room by id; a nick list that does not decode reads as empty.
rt::Task<base::Result<std::vector<StoredOccupantIdentifier>>> load_room_occupant_identifiers(
    Pool pool, std::string account, std::string room);
// The identifier of a row with the columns room_jid, occupant_id, nicks_json and real_jid.
StoredOccupantIdentifier stored_occupant_identifier_from_row(SQLite::Statement& row);
// The occupant id most recently seen under the nick; none for the empty nick (nothing read).
rt::Task<base::Result<std::optional<std::string>>> load_occupant_id_for_nick(Pool pool,
                                                                             std::string account,
                                                                             std::string room,
                                                                             std::string nick);
// The people seen in the room within the window before `now` (Unix seconds) who are not
// present: the most recently seen first, each under the last nick of its id and each nick
// once; ids seen under a present nick are left out. A limit above 0 caps the list.
rt::Task<base::Result<std::vector<AbsentOccupant>>> load_absent_occupant_candidates(
    Pool pool, std::string account, std::string room, std::set<std::string> present_nicks,
    std::int64_t limit, std::int64_t now);
// The affiliation of the account's own occupant, under the room's persisted nickname; none
// without a nickname (nothing more is read) or without its occupant row.
rt::Task<base::Result<std::optional<std::string>>> own_affiliation_in_room(Pool pool,
                                                                           std::string account,
                                                                           std::string room);
// Records the real JID of a present occupant; a nick without a row changes nothing.
rt::Task<base::Result<void>> set_occupant_real_jid(Pool pool, std::string account, std::string room,
                                                   std::string nick, std::string real_jid);
// Every present occupant of the room.
rt::Task<base::Result<void>> delete_room_occupants(Pool pool, std::string account,
                                                   std::string room);

// One room's entry of the rejoin ledger.
struct MucJoinRetry {
  // Consecutive transient join failures.
  std::int64_t failures = 0;
  std::int64_t last_failure_at = 0;
  // The service refused entry at the latest failure.
  bool denied = false;

  // Whether the room may be tried again at `now` (Unix seconds): never when denied, else once
  // 45 s doubled for each failure after the first (up to 1440 s) have passed.
  bool is_due(std::int64_t now) const;

  bool operator==(const MucJoinRetry&) const = default;
};

// The account's ledger by room JID.
rt::Task<base::Result<std::map<std::string, MucJoinRetry>>> load_join_retries(Pool pool,
                                                                              std::string account);
// The room joined: its ledger entry goes.
rt::Task<base::Result<void>> clear_join_failure(Pool pool, std::string account, std::string room);

// The occupant id most recently seen under `nick` in the room: the newest identifier row (by
// `last_seen_at`) whose nick list holds the nick exactly. Rows whose list is not a JSON array
// of texts are passed over. An empty nick gives none without a query. Throws
// SQLite::Exception.
std::optional<std::string> load_occupant_id_for_nick(SQLite::Database& db, std::string_view account,
                                                     std::string_view room, std::string_view nick);

// What the mention rule needs to know of the room: the user's occupant id (none without an own
// nick), affiliation and role there, the sender's role ('' without a sender nick or row) and
// the room's cached mention permissions. Any failing statement fails the whole call.
rt::Task<base::Result<notify::MucMentionContext>> load_muc_mention_context(Pool pool,
                                                                           std::string account,
                                                                           std::string room,
                                                                           std::string own_nick,
                                                                           std::string sender_nick);

// The same on the caller's connection; throws SQLite::Exception.
notify::MucMentionContext load_muc_mention_context(SQLite::Database& db, std::string_view account,
                                                   std::string_view room, std::string_view own_nick,
                                                   std::string_view sender_nick);

}  // namespace tessarin_data::db::muc
