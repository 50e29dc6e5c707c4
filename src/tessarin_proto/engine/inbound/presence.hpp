#pragma once

// Classification of inbound presences: contact availability with capabilities, idle time and
// status text; subscription requests and answers; probes; room occupants joining, changing
// and leaving; the own occupant's join and removal; room join errors; vCard avatar hashes of
// contacts and rooms.

#include <optional>
#include <string>
#include <string_view>

#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::presence {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "tessarin_proto::engine::inbound::presence";

// The outcome of one presence. `from_room` tells whether the sender's bare JID is a stored
// group chat or a room being joined. Only such a sender is a room: only from it do occupant
// presences (muc#user), the own occupant's confirmation (status 110) and error presences (join
// failures) count. From anyone else a muc#user presence counts as a contact's presence and an
// error presence is ignored.
InboundOutcome route_presence(const xmpp::Element& presence, std::string_view own_bare_jid,
                              bool from_room);

// The outcome of a presence whose bare sender is a stored group chat: an occupant presence
// as route_presence gives it, or the room's own presence with its avatar state.
InboundOutcome route_room_presence(const xmpp::Element& presence, std::string_view own_bare_jid);

// The bare part of the presence's `from`; nothing when absent or no valid JID.
std::optional<std::string> sender_bare(const xmpp::Element& presence);

// Whether the first child that reads as a muc#user element lists status 110.
bool is_muc_self_presence(const xmpp::Element& presence);

// The avatar state of the first child that reads as a vCard update element.
std::optional<VcardPhotoState> parse_vcard_avatar_update(const xmpp::Element& stanza);

}  // namespace tessarin_proto::engine::inbound::presence
