#pragma once

// What one received message means. A message may carry many extension elements at once; a
// fixed list of questions is asked in a fixed order, and the first that claims the message
// decides its whole outcome. Only a message that no question claims is stored as a new
// message. Part of tessarin_proto::engine::inbound::message.

#include <optional>

#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

// In this order: error (a room's wait-policy violation), stanza session negotiation, delivery
// receipt, chat marker, reaction, retraction, fastened translation, archived tombstone,
// direct invitation, own displayed position, live location, publish-subscribe event, room
// subject, room configuration change, correction, and else a new message. The message's
// occupant identifier joins the outcomes of the cases that concern an occupant's message.
InboundOutcome route_classified_message(xmpp::Element message, const MessageRouteContext& context);

// A room's rejection of a stanza for its wait policy, from the room's bare JID.
std::optional<tessarin_core::models::MucWaitPolicyViolation> extract_wait_policy_violation(
    const xmpp::Element& message, std::string_view own_bare_jid);

// A valid direct room invitation (XEP-0249) from the first conference element.
std::optional<DirectInviteRef> extract_direct_invite(const xmpp::Element& message);

// The own read position that another own client sent directly (XEP-0490).
std::optional<markers::MdsRef> extract_direct_mds(const xmpp::Element& message,
                                                  std::string_view own_bare_jid);

// A live-location update or stop, with the chat and sender it belongs to.
std::optional<LiveLocationUpdateRef> extract_live_location_update(const xmpp::Element& message,
                                                                  std::string_view own_bare_jid);

}  // namespace tessarin_proto::engine::inbound::message
