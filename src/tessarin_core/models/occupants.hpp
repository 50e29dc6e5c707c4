#pragma once

// A room's occupants as the chat view holds them, with the comparisons that decide which rows
// to render again, and the status of one contact. Part of tessarin_core::models.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/room.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_core::models {

// One occupant of a room, present or seen there recently.
struct RoomOccupantView {
  std::string nick;
  // The role label, or "Not currently in room".
  std::string status;
  // The section the occupant is listed under and its order (0 to 4).
  std::string group_label;
  std::uint8_t group_rank = 0;
  // File URL of the occupant's avatar; empty when none.
  std::string avatar;
  // The occupant's real bare JID, when known.
  std::optional<xmpp::BareJid> bare_jid;
  bool present = false;

  bool operator==(const RoomOccupantView&) const = default;
};

// The text lower-cased by the Unicode case mappings, independent of any language: the form
// nicks are compared in.
std::string lower_nick(std::string_view nick);

struct RoomOccupants {
  std::vector<RoomOccupantView> occupants;
  // The room's stored occupant identities.
  std::vector<OccupantMentionIdentity> identities;
  // The room this snapshot is of, when its id is a valid JID.
  std::optional<xmpp::BareJid> room;

  // Lower-cased nick to occupant, for every present occupant with a nick and a real JID; a
  // later occupant replaces an earlier one with the same lower-cased nick.
  std::map<std::string, const RoomOccupantView*> present_real_jids_by_nick() const;
  // Whether mention classification may differ between the snapshots: other real JIDs present,
  // or other identities.
  bool classification_changed(const RoomOccupants& other) const;
  // The lower-cased nicks whose present occupant's real JID differs from the previous
  // snapshot: first those new or changed here, then those gone.
  std::vector<std::string> changed_nicks(const RoomOccupants& previous) const;

  bool operator==(const RoomOccupants&) const = default;
};

// The status of one contact: available with its presence, or offline.
struct ContactStatus {
  struct Available {
    enums::PresenceStatus status = enums::PresenceStatus::Unknown;
    // Unix seconds since which the contact is idle.
    std::optional<std::int64_t> idle_since;
    std::optional<std::string> status_text;
    bool operator==(const Available&) const = default;
  };
  struct Offline {
    // Unix seconds when the contact was last seen.
    std::optional<std::int64_t> last_seen;
    bool operator==(const Offline&) const = default;
  };

  std::variant<Available, Offline> value;

  bool operator==(const ContactStatus&) const = default;
};

}  // namespace tessarin_core::models
