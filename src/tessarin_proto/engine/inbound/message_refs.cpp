/*
 * Reads the records by which a message points at an earlier one: receipts, markers, reactions,
 * corrections and fastened translations. The extractors keep no state and do not depend on each
 * other. Those that report a chat take it from msg_parse::message_identity and give nothing when
 * it finds none; whether the message is outgoing then decides whom the record speaks for.
 * process_correction works differently: it sends the message through process_full_message and
 * rewrites the resulting events to name the replaced message.
 */
#include "tessarin_proto/engine/inbound/message_refs.hpp"

#include "base/log.hpp"
#include "tessarin_proto/engine/inbound/message_body.hpp"
#include "tessarin_proto/engine/inbound/message_full.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0171_language_translation.hpp"
#include "xmpp/xep/0184_message_delivery_receipts.hpp"
#include "xmpp/xep/0308_last_message_correction.hpp"
#include "xmpp/xep/0333_chat_markers.hpp"
#include "xmpp/xep/0421_occupant_id.hpp"
#include "xmpp/xep/0444_message_reactions.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

namespace markers = xmpp::xep::chat_markers;
using tessarin_core::enums::ReadReceipt;

bool is_groupchat(const xmpp::Element& message) {
  return xmpp::message_type(message) == xmpp::MessageType::Groupchat;
}

// The reader of a peer's marker or reaction: the occupant in a room, the contact elsewhere.
Reader peer_reader(const xmpp::Element& message, const msg_parse::MessageIdentity& identity) {
  // A room occupant without an occupant id is still reported, with an empty id beside the sender.
  if (is_groupchat(message)) {
    return Reader::occupant(identity.sender,
                            xmpp::xep::occupant_id::first_of(message).value_or(""));
  }
  return Reader::contact(identity.sender, identity.sender_name);
}

}  // namespace

std::optional<std::optional<std::string>> extract_receipt(const xmpp::Element& message) {
  return xmpp::xep::receipts::first_received(message);
}

std::optional<ChatMarkerUpdates> extract_chat_marker_updates_with_context(
    const xmpp::Element& message, const msg_parse::IdentityContext& context) {
  auto marker = markers::Marker::first_of(message);
  if (!marker) return std::nullopt;
  auto identity = msg_parse::message_identity(message, context);
  if (!identity.chat) return std::nullopt;
  const std::string chat = identity.chat->str();
  const auto kind = markers::kind_name(marker->kind);
  if (!identity.outgoing) {
    if (is_groupchat(message)) {
      base::log::debug(kLogTarget,
                       "diag marker classify chat={} kind={} self=false action=receipt-update",
                       chat, kind);
    }
    // Only a received marker counts as delivered; each other kind, displayed or acknowledged,
    // counts as read.
    return ChatMarkerUpdates{.read_marker =
                                 ReadMarkerRef{.reader = peer_reader(message, identity),
                                               .receipt = marker->kind == markers::Kind::Received
                                                              ? ReadReceipt::Delivered
                                                              : ReadReceipt::Read,
                                               .chat_id = chat,
                                               .marker_id = std::move(marker->id)}};
  }
  // Reached for own markers only, as the branch above returns for a peer's. A result therefore has
  // exactly one of its two members set.
  if (marker->kind != markers::Kind::Displayed) return std::nullopt;
  base::log::debug(kLogTarget,
                   "diag marker classify chat={} kind=displayed self=true "
                   "action=displayed-boundary",
                   chat);
  return ChatMarkerUpdates{.boundary = DisplayedBoundaryRef{chat, std::move(marker->id)}};
}

std::optional<ReactionRef> extract_reaction_with_context(
    const xmpp::Element& message, const msg_parse::IdentityContext& context) {
  std::optional<xmpp::xep::reactions::Reactions> reactions;
  // Children that do not parse as reactions are passed over, and the first one that does ends the
  // search, so a second set in the same message has no effect.
  for (const auto& child : message.children()) {
    if (auto parsed = xmpp::xep::reactions::Reactions::parse(child)) {
      reactions = std::move(*parsed);
      break;
    }
  }
  if (!reactions) return std::nullopt;
  auto identity = msg_parse::message_identity(message, context);
  if (!identity.chat) return std::nullopt;
  // The emoji list is not checked for being empty here: in XEP-0444 an empty set withdraws the
  // sender's earlier reactions, so it is a record like any other.
  ReactionRef out{
      .sender_name = identity.sender_name,
      .occupant_id = is_groupchat(message) ? xmpp::xep::occupant_id::first_of(message).value_or("")
                                           : std::string(),
      .chat_id = identity.chat->str(),
      .target_id = std::move(reactions->id),
      .emojis = std::move(reactions->reactions),
      .is_outgoing = identity.outgoing,
  };
  // An own reaction is put down to the account's bare JID and leaves reader unset; a peer's gets
  // both a reader and the sender as reactor.
  if (identity.outgoing) {
    out.reactor = std::string(context.own_bare_jid);
  } else {
    out.reader = peer_reader(message, identity);
    out.reactor = identity.sender;
  }
  return out;
}

std::optional<std::string> extract_replace(const xmpp::Element& message) {
  return xmpp::xep::correction::replaced_id(message);
}

InboundOutcome process_correction(xmpp::Element message, const MessageRouteContext& context,
                                  std::string replaced_id) {
  // Runs the normal path first, so a correction is processed as a message in its own right; only
  // the events are changed afterwards.
  auto outcome = process_full_message(std::move(message), context);
  for (auto& event : outcome.events) {
    if (auto* received = std::get_if<events::MessageReceived>(&event.payload)) {
      // Moved into a local first because assigning event.payload below destroys the
      // MessageReceived that received points into.
      auto corrected = std::move(received->message);
      // Copied, not moved, since a later event of the same outcome may need the id too. If m2
      // corrects m1, the update and the link metadata both name m1.
      corrected.id = replaced_id;
      corrected.edited = true;
      event.payload = events::MessageContentUpdated{std::move(corrected)};
    } else if (auto* link = std::get_if<events::LinkMetadataReceived>(&event.payload)) {
      link->message_id = replaced_id;
    }
  }
  return outcome;
}

std::optional<TranslationAttachmentRef> extract_fastened_translation(
    const xmpp::Element& message, const msg_parse::IdentityContext& context) {
  auto fastened = xmpp::xep::langtrans::parse_fastened(message.children());
  if (!fastened) return std::nullopt;
  // The body of this message is the translated text itself, so without one there is nothing to
  // attach.
  auto body = best_body(message).text;
  if (body.empty()) return std::nullopt;
  auto identity = msg_parse::message_identity(message, context);
  if (!identity.chat) return std::nullopt;
  // Bound by reference, so the moves below take the strings out of fastened instead of copying
  // them.
  auto& [target, translation] = *fastened;
  // The translation is filled by position: target language, text, source language, engine,
  // reviewed. Details the sender left out become empty strings and false.
  return TranslationAttachmentRef{
      .chat_id = identity.chat->str(),
      .sender = identity.outgoing ? std::string(context.own_bare_jid) : identity.sender,
      .target_id = std::move(target),
      .translation = {std::move(translation.destination_lang), std::move(body),
                      translation.source_lang.value_or(""), translation.engine.value_or(""),
                      translation.reviewed.value_or(false)},
  };
}

}  // namespace tessarin_proto::engine::inbound::message
