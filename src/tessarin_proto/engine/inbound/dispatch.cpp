#include "tessarin_proto/engine/inbound/dispatch.hpp"

#include "base/log.hpp"
#include "tessarin_proto/engine/inbound/iq.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/inbound/message_classify.hpp"
#include "tessarin_proto/engine/inbound/message_full.hpp"
#include "tessarin_proto/engine/inbound/message_live.hpp"
#include "tessarin_proto/engine/inbound/message_room.hpp"
#include "tessarin_proto/engine/inbound/presence.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"

namespace tessarin_proto::engine::inbound {

namespace {

using message::MessageProvenance;
using message::MessageRouteContext;

// A received carbon or a forwarded mention is announced as a notification, not as a message
// the user just read on this device.
void as_notifications(InboundOutcome& outcome) {
  for (auto& event : outcome.events) {
    if (auto* received = std::get_if<events::MessageReceived>(&event.payload)) {
      event.payload = events::NotificationMessage{std::move(received->message)};
    }
  }
}

InboundOutcome route_message(InboundStanza stanza, std::string_view own_bare_jid,
                             std::string_view own_nick, MessageProvenance provenance) {
  MessageRouteContext context{.own_bare_jid = std::string(own_bare_jid),
                              .own_room_nick = std::string(own_nick),
                              .chat_hint = stanza.form == InboundStanza::Form::DirectChat
                                               ? std::move(stanza.chat)
                                               : std::nullopt,
                              .provenance = provenance};
  auto& outer = stanza.stanza;

  // Only a stored group chat forwards mentions: from anyone else the forwarded message would be
  // a made-up room message shown under the sender's name of the forger's choosing.
  auto mention = msg_parse::unwrap_mention_forward(outer);
  if (mention && !stanza.sender_is_group.value_or(false)) {
    base::log::warn(message::kLogTarget,
                    "ignoring mention forward from {}: not a stored group chat",
                    origin::describe(msg_parse::from_jid(outer)));
    mention.reset();
  }
  if (mention) {
    auto occupant = message::extract_occupant_identifier(mention->message);
    context.forward_delay = std::move(mention->delay);
    context.provenance = MessageProvenance::MentionForward;
    auto outcome = message::route_live_message(std::move(mention->message), context,
                                               message::process_full_message);
    as_notifications(outcome);
    if (occupant) outcome.occupant_identifiers.push_back(std::move(*occupant));
    return outcome;
  }

  if (auto valid = origin::validate_carbon_sender(outer, own_bare_jid); !valid) {
    base::log::warn(message::kCarbonsLogTarget, "dropping forged carbon: {}",
                    valid.error().to_string());
    return {};
  }

  namespace carbons = xmpp::xep::carbons;
  for (const auto& child : outer.children()) {
    if (!carbons::is_wrapper(child)) continue;
    auto carbon = carbons::Carbon::parse(child);
    if (!carbon) {
      base::log::debug(message::kCarbonsLogTarget,
                       "malformed carbon envelope: element={} xml=<redacted>", child.name());
      continue;
    }
    const bool received = carbon->direction == carbons::Direction::Received;
    message::log_inbound_carbon(carbons::direction_name(carbon->direction), outer,
                                carbon->forwarded.message);
    context.forward_delay = std::move(carbon->forwarded.delay);
    context.provenance =
        received ? MessageProvenance::CarbonReceived : MessageProvenance::CarbonSent;
    auto outcome = message::route_live_message(std::move(carbon->forwarded.message), context,
                                               message::route_classified_message);
    if (received) as_notifications(outcome);
    return outcome;
  }

  // The sender's chat row was read when the message claims a moderation from a bare JID, so
  // no answer here means no stored group chat. The inner messages above have other senders.
  context.sender_is_group = stanza.sender_is_group.value_or(false);
  return message::route_live_message(std::move(outer), context, message::route_classified_message);
}

}  // namespace

InboundOutcome route_stanza_with_context(InboundStanza stanza, std::string_view own_bare_jid,
                                         std::string_view own_nick,
                                         message::MessageProvenance provenance) {
  auto kind = xmpp::stanza_kind(stanza.stanza);
  if (!kind) return {};
  switch (*kind) {
    case xmpp::StanzaKind::Iq:
      return iq::ParsedIq::from(stanza.stanza).handle(own_bare_jid);
    case xmpp::StanzaKind::Presence:
      if (stanza.form == InboundStanza::Form::RoomPresence) {
        return presence::route_room_presence(stanza.stanza, own_bare_jid);
      }
      // A stored group chat is a room; so is a JID with no chat row yet while it is being joined
      // as a room (the session knows our nick there); a one-to-one chat never is.
      return presence::route_presence(stanza.stanza, own_bare_jid,
                                      stanza.sender_is_group.value_or(!own_nick.empty()));
    case xmpp::StanzaKind::Message:
      return route_message(std::move(stanza), own_bare_jid, own_nick, provenance);
  }
  return {};
}

}  // namespace tessarin_proto::engine::inbound
