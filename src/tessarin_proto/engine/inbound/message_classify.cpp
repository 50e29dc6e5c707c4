/*
 * Decides what one received message means by trying sixteen cases in turn and returning at the
 * first that claims it, so moving a case changes the meaning of messages that fit several. The
 * extractors read the message without consuming it and return nothing when it is not theirs, which
 * lets the next case look at the same message. Results are gathered in one InboundOutcome. The
 * message itself is moved away only in the tombstone, correction and new-message cases, each of
 * which returns at once.
 */
#include "tessarin_proto/engine/inbound/message_classify.hpp"

#include <algorithm>

#include "tessarin_core/jid_text.hpp"
#include "tessarin_proto/engine/inbound/message_full.hpp"
#include "tessarin_proto/engine/inbound/message_refs.hpp"
#include "tessarin_proto/engine/inbound/message_retract.hpp"
#include "tessarin_proto/engine/inbound/message_room.hpp"
#include "tessarin_proto/engine/inbound/pep.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/live_location.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0085_chat_state_notifications.hpp"
#include "xmpp/xep/0155_stanza_session_negotiation.hpp"
#include "xmpp/xep/0171_language_translation.hpp"
#include "xmpp/xep/0249_direct_muc_invitations.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"
#include "xmpp/xep/0490_message_displayed_synchronization.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

using tessarin_core::models::MucWaitPolicyViolation;
using xmpp::Element;

constexpr std::string_view kDefaultPolicyText =
    "The room rejected a stanza. Please try again later.";

bool is_groupchat(const Element& message) {
  return xmpp::message_type(message) == xmpp::MessageType::Groupchat;
}

// What the rejected stanza carried, judged by the error message's children.
MucWaitPolicyViolation::Kind rejected_kind(const Element& message) {
  using Kind = MucWaitPolicyViolation::Kind;
  // The error message is taken to carry the children of the rejected stanza. A body wins over a
  // chat state, so a message with both counts as Body.
  if (message.has_child("body", message.ns())) return Kind::Body;
  const auto children = message.children();
  if (std::ranges::any_of(children, [](const Element& c) {
        return xmpp::xep::chat_states::parse(c).has_value();
      })) {
    return Kind::ChatState;
  }
  // The error element and the origin id are no payload of their own: a message with just these two
  // is Nothing, while a reactions element makes it OtherPayload.
  const bool other = std::ranges::any_of(children, [&](const Element& c) {
    return !c.is("error", message.ns()) && !c.is("origin-id", xmpp::xep::sid::kNs);
  });
  return other ? Kind::OtherPayload : Kind::Nothing;
}

// Appends the occupant identifier, when there is one, after the case's own records.
InboundOutcome with_occupant(InboundOutcome outcome,
                             const std::optional<OccupantIdentifierRef>& occupant) {
  if (occupant) outcome.occupant_identifiers.push_back(*occupant);
  return outcome;
}

std::string bare_text(const std::optional<xmpp::Jid>& jid) {
  return jid ? jid->to_bare().str() : std::string();
}

}  // namespace

std::optional<MucWaitPolicyViolation> extract_wait_policy_violation(const Element& message,
                                                                    std::string_view own_bare_jid) {
  std::optional<xmpp::StanzaError> error;
  for (const auto& child : message.children()) {
    // The first child that reads as an error decides; later ones are not looked at.
    if (auto parsed = xmpp::StanzaError::parse(child)) {
      error = std::move(*parsed);
      break;
    }
  }
  // Both must match: a policy violation of type modify yields nothing.
  if (!error || error->condition != xmpp::StanzaErrorCondition::PolicyViolation ||
      error->type != xmpp::ErrorType::Wait) {
    return std::nullopt;
  }
  auto from = msg_parse::from_jid(message);
  // A JID with a nick is refused here, so an occupant cannot report a violation in the room's
  // name. The dereference of the sender below relies on this check.
  if (!origin::validate_room_authority(from)) return std::nullopt;
  // A message without id gives an empty message_id. With several error texts the container's first
  // entry is used.
  return MucWaitPolicyViolation{
      .room = from->to_bare(),
      .message_id = std::string(message.attr("id").value_or("")),
      .origin_id = msg_parse::extract_ids(message, own_bare_jid).origin_id,
      .text = error->texts.empty() ? std::string(kDefaultPolicyText) : error->texts.begin()->second,
      .kind = rejected_kind(message),
  };
}

std::optional<DirectInviteRef> extract_direct_invite(const Element& message) {
  namespace invite = xmpp::xep::direct_invite;
  const auto* x = message.child(invite::kElement, invite::kNs);
  if (!x) return std::nullopt;
  auto jid = x->attr("jid");
  if (!jid || jid->empty()) return std::nullopt;
  // Logs a room JID that does not read as a bare JID.
  auto room = tessarin_core::models::parse_jid<xmpp::BareJid>(*jid);
  if (!room) return std::nullopt;
  return DirectInviteRef{std::move(*room), bare_text(msg_parse::from_jid(message)),
                         std::string(x->attr("reason").value_or(""))};
}

std::optional<markers::MdsRef> extract_direct_mds(const Element& message,
                                                  std::string_view own_bare_jid) {
  auto from = msg_parse::from_jid(message);
  // The sender must be the own account, compared by bare JID; an empty own JID matches nobody.
  if (!from || own_bare_jid.empty() || bare_text(from) != own_bare_jid) return std::nullopt;
  for (const auto& child : message.children()) {
    auto displayed = xmpp::xep::mds::Displayed::parse(child);
    if (!displayed) continue;
    auto& sid = displayed->stanza_id;
    // An entry that lacks the chat or the id is skipped, and the search goes on with the next
    // child.
    if (sid.by.str().empty() || sid.id.empty()) continue;
    return markers::MdsRef{sid.by.str(), std::move(sid.id)};
  }
  return std::nullopt;
}

std::optional<LiveLocationUpdateRef> extract_live_location_update(const Element& message,
                                                                  std::string_view own_bare_jid) {
  auto from = msg_parse::from_jid(message);
  if (!from) return std::nullopt;
  std::string chat = bare_text(from);
  std::string sender;
  // Three cases: in a room the chat is the room and the sender the full occupant JID (room/romeo);
  // from a peer both are the peer's bare JID; for an own copy the chat is the addressee and the
  // sender the own bare JID.
  if (is_groupchat(message) || chat != own_bare_jid) {
    sender = is_groupchat(message) ? from->str() : chat;
  } else {
    auto to = msg_parse::to_jid(message);
    if (!to) return std::nullopt;
    chat = bare_text(to);
    sender = std::string(own_bare_jid);
  }
  const auto payloads = message.children();
  // Tried before the stop, so a message with both counts as an update.
  if (auto update = live_location::parse_update(payloads)) {
    return LiveLocationUpdateRef{LiveLocationUpdateRef::Update{update->lat, update->lon},
                                 std::move(chat), std::move(sender), std::move(update->id)};
  }
  if (auto stop = live_location::parse_stop(payloads)) {
    return LiveLocationUpdateRef{LiveLocationUpdateRef::Stop{}, std::move(chat), std::move(sender),
                                 std::move(*stop)};
  }
  return std::nullopt;
}

namespace {

// The chat of a receipt's sender: the resolved conversation, else the sender's bare JID (the
// room's for a room message), else, for an own copy, the addressee's.
std::string receipt_chat(const Element& message, const MessageRouteContext& context) {
  if (context.chat_hint) return context.chat_hint->str();
  auto from = msg_parse::from_jid(message);
  if (!from) return std::string();
  std::string chat = bare_text(from);
  // A message from the own account would otherwise name the user as the chat, so it goes on to the
  // addressee below.
  if (is_groupchat(message) || chat != context.own_bare_jid) return chat;
  auto to = msg_parse::to_jid(message);
  return to ? bare_text(to) : std::string();
}

}  // namespace

InboundOutcome route_classified_message(Element message, const MessageRouteContext& context) {
  // Read up front, because the message has been moved from by the time the last cases add the
  // occupant.
  const auto occupant = extract_occupant_identifier(message);
  const auto identity = context.identity();
  InboundOutcome outcome;

  // 1. Errors: only a room's wait-policy rejection is acted on.
  if (xmpp::message_type(message) == xmpp::MessageType::Error) {
    if (auto violation = extract_wait_policy_violation(message, context.own_bare_jid)) {
      outcome.muc_wait_policy_violations.push_back(std::move(*violation));
    }
    // An error message ends here even without a violation, so a bounced body is never stored as
    // new.
    return outcome;
  }
  // 2. Stanza session negotiation, only live from the peer itself.
  if (context.provenance == MessageProvenance::LiveDirect) {
    if (auto from = msg_parse::from_jid(message)) {
      if (auto negotiation = xmpp::xep::ssn::parse(message)) {
        outcome.ssn_received.push_back({std::move(*from), std::move(*negotiation)});
        return outcome;
      }
    }
  }
  // 3. Delivery receipt.
  if (auto receipt = extract_receipt(message); receipt && *receipt) {
    // Both layers of the optional are set here. A receipt without id fills just the outer one and
    // falls through, so a body beside it can still be stored.
    outcome.receipts.push_back({std::move(**receipt), receipt_chat(message, context)});
    return with_occupant(std::move(outcome), occupant);
  }
  // 4. Chat marker.
  if (auto marker = extract_chat_marker_updates_with_context(message, identity)) {
    // The two parts are independent: an own displayed marker sets the boundary, a peer's marker
    // the read marker.
    if (marker->boundary) outcome.displayed_boundaries.push_back(std::move(*marker->boundary));
    if (marker->read_marker) outcome.read_markers.push_back(std::move(*marker->read_marker));
    return with_occupant(std::move(outcome), occupant);
  }
  // 5. Reaction.
  if (auto reaction = extract_reaction_with_context(message, identity)) {
    outcome.reactions.push_back(std::move(*reaction));
    return with_occupant(std::move(outcome), occupant);
  }
  // 6. Retraction or moderation.
  if (auto retraction = extract_retraction(message, context)) {
    outcome.retractions.push_back(std::move(*retraction));
    return with_occupant(std::move(outcome), occupant);
  }
  // 7. A translation fastened to an earlier message claims the message even when unusable.
  if (xmpp::xep::langtrans::parse_fastened(message.children())) {
    if (auto translation = extract_fastened_translation(message, identity)) {
      outcome.translation_attachments.push_back(std::move(*translation));
    }
    // Returns even without a usable translation; otherwise the translated text would end up as a
    // new message.
    return with_occupant(std::move(outcome), occupant);
  }
  // 8. An archive's tombstone of a retracted message.
  if (context.from_archive) {
    if (auto tombstone = extract_tombstone(message)) {
      return with_occupant(process_tombstone(std::move(message), context, *tombstone), occupant);
    }
  }
  // 9. Direct room invitation.
  if (auto invite = extract_direct_invite(message)) {
    outcome.direct_invites.push_back(std::move(*invite));
    // From here to the publish-subscribe case the occupant identifier is left out of the outcome.
    return outcome;
  }
  // 10. The own read position, sent by another own client.
  if (auto mds = extract_direct_mds(message, context.own_bare_jid)) {
    outcome.mds_updates.push_back(std::move(*mds));
    return outcome;
  }
  // 11. Live location.
  if (auto live = extract_live_location_update(message, context.own_bare_jid)) {
    outcome.live_location_updates.push_back(std::move(*live));
    return outcome;
  }
  // 12. Publish-subscribe event.
  if (auto pep_outcome = pep::route_pep_event(message, context.own_bare_jid)) {
    // An empty outcome still claims the message: bookmarks published by a contact end here without
    // effect. The outcome built so far is empty and can be dropped.
    return std::move(*pep_outcome);
  }
  // 13. Room subject.
  if (auto subject = extract_muc_subject_update(message)) {
    outcome.events.push_back(
        {events::MucSubjectUpdated{std::move(subject->room), std::move(subject->subject)}});
    return with_occupant(std::move(outcome), occupant);
  }
  // 14. Room configuration change: the room's avatar may have changed with it.
  if (auto change = extract_muc_config_change(message)) {
    // Must stay before the next push, which moves the change and its room JID away.
    outcome.room_avatars.push_back({change->room_jid, std::nullopt});
    outcome.muc_config_changes.push_back(std::move(*change));
    return with_occupant(std::move(outcome), occupant);
  }
  // 15. Correction.
  if (auto replaced = extract_replace(message)) {
    return with_occupant(process_correction(std::move(message), context, std::move(*replaced)),
                         occupant);
  }
  // 16. A new message.
  return with_occupant(process_full_message(std::move(message), context), occupant);
}

}  // namespace tessarin_proto::engine::inbound::message
