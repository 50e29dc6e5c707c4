#pragma once

// What a room says through groupchat messages rather than presences: a new subject, a notice
// that its configuration changed, and the stable occupant id (XEP-0421) it tags an occupant's
// messages with. Part of tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>

#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

struct MucSubjectChange {
  // The room's bare JID.
  std::string room;
  // Trimmed; empty when the subject was cleared.
  std::string subject;
  bool operator==(const MucSubjectChange&) const = default;
};

// A groupchat message with a subject and neither a body nor an attachment. An occupant's
// relayed subject counts for its room.
std::optional<MucSubjectChange> extract_muc_subject_update(const xmpp::Element& message);

// A configuration notice (status 104, 172 or 173; the later of 172 and 173 wins) of a
// groupchat message from the room's bare JID; from an occupant it is logged and ignored.
std::optional<MucConfigChange> extract_muc_config_change(const xmpp::Element& message);

// The occupant id that the first occupant-id child of a groupchat message from an occupant
// carries; nothing when that id is empty.
std::optional<OccupantIdentifierRef> extract_occupant_identifier(const xmpp::Element& message);

}  // namespace tessarin_proto::engine::inbound::message
