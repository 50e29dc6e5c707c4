#pragma once

// Information about a group-chat room and the mention identities of its occupants. Part of
// tessarin_core::models.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xmpp/jid.hpp"

namespace tessarin_core::models {

// What a room tells about itself. Empty texts are unknown.
struct MucRoomInfo {
  std::string name;
  std::string subject;
  std::string description;
  // File URL of the room's cached avatar.
  std::string photo;
  // Least seconds between two messages of one occupant; absent when unknown.
  std::optional<std::uint64_t> slow_mode_duration;

  bool operator==(const MucRoomInfo&) const = default;
};

// A room occupant as mention handling knows it.
struct OccupantMentionIdentity {
  std::string occupant_id;
  // Every nick the occupant used; the last one is the current nick.
  std::vector<std::string> nicks;
  std::optional<xmpp::BareJid> real_jid;

  bool operator==(const OccupantMentionIdentity&) const = default;
};

}  // namespace tessarin_core::models
