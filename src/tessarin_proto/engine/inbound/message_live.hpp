#pragma once

// The two entries through which every message reaches its classification: live messages
// (plain, carbons, mention forwards, decrypted OMEMO messages), which first get the live-only
// attention request (XEP-0224) and chat state (XEP-0085), and archived messages (XEP-0313),
// which are unwrapped from an archived carbon and classified directly. Part of
// tessarin_proto::engine::inbound::message.

#include <optional>
#include <string_view>

#include "tessarin_core/models.hpp"
#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"

namespace tessarin_proto::engine::inbound::message {

using MessageClassifier = InboundOutcome (*)(xmpp::Element, const MessageRouteContext&);

// The classifier's outcome, with a current attention request appended to `attentions` and a
// chat-state event at the end of `events`.
InboundOutcome route_live_message(xmpp::Element message, const MessageRouteContext& context,
                                  MessageClassifier classify);

// One message of an archive page: an archived carbon of the own account is unwrapped (its own
// delay discarded), and the message is classified with the archive result's delay.
InboundOutcome route_forwarded_message_with_context(
    xmpp::Element message, std::optional<xmpp::xep::delay::Delay> forward_delay,
    std::string_view own_bare_jid, std::string_view own_room_nick,
    std::optional<tessarin_core::models::ChatId> chat_hint);

}  // namespace tessarin_proto::engine::inbound::message
