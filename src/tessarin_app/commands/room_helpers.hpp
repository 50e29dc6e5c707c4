#pragma once

// Who is in a room and who can be mentioned there, from the database: the standing of an
// occupant, the room's occupant list and the composer's mention candidates. Every read is
// batched over the room (no round trip to the pool per occupant). Module
// tessarin_app::commands::helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/task.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/mention.hpp"
#include "tessarin_core/models/occupants.hpp"
#include "tessarin_core/models/payloads.hpp"

namespace tessarin_app::commands::helpers {

// Where a present occupant is listed: its role label, its section and the section's order.
struct OccupantStanding {
  std::string_view status;
  std::string_view group_label;
  std::uint8_t rank = 0;
  bool operator==(const OccupantStanding&) const = default;
};

// The standing of an occupant by its stored affiliation and role (an affiliation that is no
// room affiliation counts as "none", a role that is no room role as "participant"); none for an
// outcast or an occupant without a role, who are not listed.
std::optional<OccupantStanding> classify_occupant(std::string_view affiliation,
                                                  std::string_view role);

// The room's present occupants and those seen there in the last 30 days, sorted by section
// and then by lower-cased nick, with the room's stored occupant identities.
rt::Task<tessarin_core::models::RoomOccupants> load_room_occupants(
    std::string account, tessarin_core::models::ChatId chat_id);

// The label of a one-to-one chat's peer: the trimmed display name, else the JID's local part.
std::string direct_chat_mention_label(std::string_view jid, std::string_view display_name);

// The group mentions the own role may use ("everyone", "moderators", "admins", "members"), all
// of them when the room has no stored permissions.
std::vector<tessarin_core::models::MentionCandidate> group_mention_candidates(
    const std::optional<tessarin_core::models::RoomMentionPermissions>& permissions,
    std::string_view own_role);

// The peer of a one-to-one chat.
rt::Task<tessarin_core::models::MentionCandidatesPayload> direct_mention_candidates(
    std::string account, tessarin_core::models::ChatId chat_id, std::string chat_name);
// The candidates of a room whose mention permissions are `permissions` (none: not stored or
// not fetched): group mentions, present occupants, contacts outside the room when it shows
// real JIDs, and recently absent occupants.
rt::Task<tessarin_core::models::MentionCandidatesPayload> group_mention_candidates_payload(
    std::string account, tessarin_core::models::ChatId chat_id,
    std::optional<tessarin_core::models::RoomMentionPermissions> permissions);

}  // namespace tessarin_app::commands::helpers
