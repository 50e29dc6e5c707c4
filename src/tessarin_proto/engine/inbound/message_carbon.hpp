#pragma once

// Message carbons (XEP-0280) as the classifiers see them: unwrapping a carbon that may also
// sit inside an archive result, the debug line of an unwrapped carbon, and the room a group
// message (or the group message inside a carbon) belongs to. Part of
// tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>
#include <string_view>

#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"

namespace tessarin_proto::engine::inbound::message {

// The fixed log target of carbon lines.
inline constexpr std::string_view kCarbonsLogTarget = "tessarin_xmpp::carbons";

struct UnwrappedCarbon {
  xmpp::Element message;
  MessageProvenance provenance = MessageProvenance::LiveDirect;
  // The delay of the carbon's forwarding element.
  std::optional<xmpp::xep::delay::Delay> delay;
};

// The forwarded message of the first carbon wrapper that reads, with its direction and
// delay; the message itself with `fallback` and no delay when it carries no carbon, or when
// it claims one without coming from the own bare JID (logged).
UnwrappedCarbon unwrap_carbon_with_delay(xmpp::Element message, std::string_view own_bare_jid,
                                         MessageProvenance fallback);

// At debug level: the addresses, type and ids of an unwrapped carbon. Payloads never reach the
// log.
void log_inbound_carbon(std::string_view direction, const xmpp::Element& outer,
                        const xmpp::Element& inner);

// The bare part of a groupchat message's `from`; nothing for other types or without `from`.
std::optional<std::string> groupchat_room_jid(const xmpp::Element& message);

// The room of the group message inside the first carbon wrapper that has one, else of the
// message itself.
std::optional<std::string> effective_room_jid_for_message(const xmpp::Element& message);

}  // namespace tessarin_proto::engine::inbound::message
