#pragma once

// Who is in a room: the occupants under their nicks (`muc_occupants`), the real JIDs of its
// members (`muc_members`) and the nicks each occupant id was seen with
// (`muc_occupant_identifiers`). Part of tessarin_data::db::muc.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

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

}  // namespace tessarin_data::db::muc
