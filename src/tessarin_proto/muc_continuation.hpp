#pragma once

// Keeping joined rooms alive across reconnections: the rooms to check after a resume, their
// join presences and the self-ping (XEP-0410) that asks a room whether the account is still
// an occupant.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/element.hpp"
#include "xmpp/xep/0153_vcard_update.hpp"

namespace tessarin_proto::muc_continuation {

// A room to join or check and the own nickname in it.
struct MucJoinTarget {
  std::string room;
  std::string nick;

  // room + "/" + nick.
  std::string occupant() const { return room + "/" + nick; }

  bool operator==(const MucJoinTarget&) const = default;
};

// A room the account knows, and whether it is to be checked.
struct RoomRecord {
  std::string room;
  std::string nick;
  bool selected = false;
};

// The selected rooms, in order.
std::vector<MucJoinTarget> continuation_targets(const std::vector<RoomRecord>& rooms);

// The join presence of the target (as build_muc_join builds it).
std::optional<xmpp::Element> build_muc_join_presence(
    const MucJoinTarget& target, bool no_history,
    const std::optional<xmpp::xep::vcard_update::VcardUpdate>& avatar);

// An IQ get to the occupant address holding <ping/>; nothing for an empty nick or an address
// that does not parse.
std::optional<xmpp::Element> build_muc_self_ping(std::string iq_id, const MucJoinTarget& target);

}  // namespace tessarin_proto::muc_continuation
