#pragma once

// The sender of a stored message as the own account sees it: whose avatar to show beside it,
// and the direction, sender name and message type of a row read back from the database.

#include <optional>
#include <string_view>
#include <variant>

#include "tessarin_core/models.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_proto::wire::message {

// The own account's or a contact's bare JID, or a room occupant's full JID (room, nick).
using SenderAvatarIdentity = std::variant<xmpp::BareJid, xmpp::FullJid>;

// Whose avatar the message's sender shows. In a room: the own bare JID for the own nick (or,
// when the nick is not known, for an outgoing message), else the occupant of the room chat;
// elsewhere the sender's bare JID. None for a sender that names no one.
std::optional<SenderAvatarIdentity> sender_avatar_identity(
    const tessarin_core::models::XmppMessage& message, const xmpp::BareJid& own_bare_jid,
    std::optional<std::string_view> own_room_nick);

// Re-derives the outgoing flag (a nick sender against the own room nick, any other against the
// own bare JID), the sender name and the message type from the record's other fields.
void apply_room_identity(tessarin_core::models::XmppMessage& message, std::string_view own_bare_jid,
                         std::string_view own_room_nick);

}  // namespace tessarin_proto::wire::message
