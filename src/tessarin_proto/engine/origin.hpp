#pragma once

// Checks of whether the sender of an inbound stanza may say what it says: a message carbon
// must come from the account's own bare JID, and what only a room may state (configuration
// notices, moderation) must come from the room's bare JID, not from an occupant. Pure
// functions of their arguments; the caller logs the error text and drops the claim.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_proto::engine::origin {

// The carbons namespace (XEP-0280) whose <sent/> and <received/> children make a carbon.
inline constexpr std::string_view kCarbonsNs = "urn:xmpp:carbons:2";

// The JID's text, or "<none>" when absent.
std::string describe(const std::optional<xmpp::Jid>& jid);

// Whether the JID is the own account: an absent JID counts as the own account (the server
// sent it); an empty own bare JID never matches; otherwise the JID's bare part must equal
// the own bare JID byte for byte.
bool is_own_bare(const std::optional<xmpp::Jid>& jid, std::string_view own_bare_jid);

// Success unless the message carries a carbon wrapper and does not come from the own bare
// JID. A `from` that is no valid JID counts as a stranger.
base::Result<void> validate_carbon_sender(const xmpp::Element& message,
                                          std::string_view own_bare_jid);

// Whether the JID is present and bare. No list of rooms is consulted.
bool is_room_bare(const std::optional<xmpp::Jid>& jid);

// Success when the sender is a bare JID (the room itself); an error naming the sender
// otherwise.
base::Result<void> validate_room_authority(const std::optional<xmpp::Jid>& sender);

}  // namespace tessarin_proto::engine::origin
