/*
 * Handles retractions in two forms: a live request to remove an earlier message, and a tombstone
 * that stands where a message was removed. For a live one, extract_retraction takes the elements
 * from find_retraction, settles the target id, checks a moderation claim with moderation_refusal
 * and fills a RetractionRef. For a tombstone, extract_tombstone reads moderator and reason, and
 * process_tombstone builds the message and adds a retraction aimed at that same message.
 * LiveRetract points into the message element, which must therefore outlive it.
 */
#include "tessarin_proto/engine/inbound/message_retract.hpp"

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/inbound/message_build.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0421_occupant_id.hpp"
#include "xmpp/xep/0424_message_retraction.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

namespace retraction = xmpp::xep::retraction;
using xmpp::Element;

// A null element and a missing attribute both give an empty string.
std::string attr_or_empty(const Element* element, std::string_view name) {
  return element ? std::string(element->attr(name).value_or("")) : std::string();
}

// The text of the element's first child named "reason", whatever its namespace.
std::optional<std::string> reason_of(const Element* element) {
  if (!element) return std::nullopt;
  const auto* reason = element->children_named("reason").first();
  if (!reason) return std::nullopt;
  return reason->text();
}

// A top-level retract (with its moderation), else a top-level moderation holding a retract.
std::optional<LiveRetract> top_level_retract(const Element& message) {
  // When a retract stands at top level, only a moderation inside it counts; one beside it is not
  // looked at.
  if (const auto* retract =
          retraction::first_child_any(message, "retract", retraction::kRetractVersions)) {
    return LiveRetract{
        retract, retraction::first_child_any(*retract, "moderated", retraction::kModerateVersions),
        std::nullopt};
  }
  const auto* moderated =
      retraction::first_child_any(message, "moderated", retraction::kModerateVersions);
  if (!moderated) return std::nullopt;
  const auto* retract =
      retraction::first_child_any(*moderated, "retract", retraction::kRetractVersions);
  if (!retract) return std::nullopt;
  return LiveRetract{retract, moderated, std::nullopt};
}

// Why the message's sender may not moderate, or nothing when it may. A moderation skips the
// author check where it is applied, so only a room speaking for itself may claim one: its bare
// JID, in a groupchat message, of a group chat the account has stored. Where that is not known
// (carbons, archive pages) the claim is refused: a contact's bare JID would otherwise remove the
// account's own messages from the conversation with it.
std::optional<std::string> moderation_refusal(const Element& message,
                                              std::optional<bool> sender_is_group) {
  auto from = msg_parse::from_jid(message);
  if (auto room = origin::validate_room_authority(from); !room) return room.error().to_string();
  if (xmpp::message_type(message) != xmpp::MessageType::Groupchat) {
    return origin::describe(from) + " sent it outside a groupchat message";
  }
  if (!sender_is_group.value_or(false)) {
    return origin::describe(from) + " is not a stored group chat";
  }
  return std::nullopt;
}

std::optional<LiveRetract> find_retraction(const Element& message) {
  const bool fastened = message.has_child("apply-to", retraction::kFastenNs);
  // The setting changes only the order, and only matters when a message carries both forms. If the
  // fastened form turns out unusable, the top-level one is still tried.
  if (fastened && tessarin_core::settings::prefer_fastening()) {
    if (auto found = fastened_retract(message)) {
      // fastened_retract sets apply_to_id in each result it returns, so the dereference here and
      // in the fallback below has a value.
      base::log::debug(kLogTarget, "moderation preferred from fastening apply-to id={}",
                       *found->apply_to_id);
      return found;
    }
  }
  if (auto found = top_level_retract(message)) {
    // Worked out for the log line only; extract_retraction settles the target itself.
    std::string id = attr_or_empty(found->retract, "id");
    if (!found->retract->attr("id")) id = attr_or_empty(found->moderated, "id");
    base::log::debug(kLogTarget, "moderation from top-level retraction id={}", id);
    return found;
  }
  if (auto found = fastened_retract(message)) {
    base::log::debug(kLogTarget, "moderation fallback to fastening apply-to id={}",
                     *found->apply_to_id);
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::string LiveRetract::moderated_by(const Element* moderated) {
  if (!moderated) return {};
  // An empty attribute is treated like a missing one and gives way to the occupant id inside the
  // moderation. When that is missing too the result is empty, which extract_retraction takes as no
  // moderator.
  if (auto by = moderated->attr("by"); by && !by->empty()) return std::string(*by);
  return xmpp::xep::occupant_id::first_of(*moderated).value_or("");
}

std::optional<LiveRetract> fastened_retract(const Element& message) {
  const auto* apply_to = message.child("apply-to", retraction::kFastenNs);
  if (!apply_to) return std::nullopt;
  auto id = apply_to->attr("id");
  // Without an id on apply-to the whole fastening is dropped, even if the retract inside names a
  // target of its own.
  if (!id) return std::nullopt;
  // A moderation here must hold the retract itself. If it does not, the search ends, and a retract
  // directly under apply-to is not considered.
  if (const auto* moderated =
          retraction::first_child_any(*apply_to, "moderated", retraction::kModerateVersions)) {
    const auto* retract =
        retraction::first_child_any(*moderated, "retract", retraction::kRetractVersions);
    if (!retract) return std::nullopt;
    return LiveRetract{retract, moderated, std::string(*id)};
  }
  const auto* retract =
      retraction::first_child_any(*apply_to, "retract", retraction::kRetractVersions);
  if (!retract) return std::nullopt;
  return LiveRetract{retract, nullptr, std::string(*id)};
}

bool carries_moderation(const Element& message) {
  auto top = top_level_retract(message);
  // A top-level retract without moderation does not settle the matter: the fastened form is
  // checked as well, whatever the preference setting. The answer says only that a claim is
  // present, not that the sender may make it.
  if (top && top->moderated) return true;
  auto fastened = fastened_retract(message);
  return fastened && fastened->moderated;
}

std::optional<RetractionRef> extract_retraction(const Element& message,
                                                const MessageRouteContext& context) {
  auto found = find_retraction(message);
  if (!found) return std::nullopt;
  // The innermost id wins: the retract's own, then the moderation's, then that of apply-to. A
  // retract without an id in a moderation with id "s1" under apply-to "s9" targets s1. The view
  // points into message or found, so both must last until it is copied into the record below.
  std::optional<std::string_view> target = found->retract->attr("id");
  if (!target && found->moderated) target = found->moderated->attr("id");
  if (!target && found->apply_to_id) target = *found->apply_to_id;
  if (!target) return std::nullopt;

  std::string moderator = LiveRetract::moderated_by(found->moderated);
  if (!moderator.empty()) {
    if (auto refused = moderation_refusal(message, context.sender_is_group)) {
      base::log::warn(kLogTarget, "ignoring moderation claim on retraction: {}", *refused);
      // Only the claim is dropped, not the retraction. It goes on as one by the sender, without
      // the exemption from the author check that a moderator brings.
      moderator.clear();
    }
  }
  // The moderation's reason comes first, and the retract's is used only when the moderation has no
  // reason element. An empty reason element counts as present.
  auto reason = reason_of(found->moderated);
  if (!reason) reason = reason_of(found->retract);

  auto identity = msg_parse::message_identity(message, context.identity());
  if (!identity.chat) return std::nullopt;
  // The occupant id is filled in for groupchat messages only, since it identifies the sender
  // within a room.
  return RetractionRef{.chat_id = identity.chat->str(),
                       .sender = std::move(identity.sender),
                       .target_id = std::string(*target),
                       .moderator = std::move(moderator),
                       .reason = reason.value_or(""),
                       .occupant_id = xmpp::message_type(message) == xmpp::MessageType::Groupchat
                                          ? xmpp::xep::occupant_id::first_of(message).value_or("")
                                          : std::string(),
                       .is_outgoing = identity.outgoing};
}

std::optional<Tombstone> extract_tombstone(const Element& message) {
  // The first form: retracted at top level, with the moderation, if there is one, inside it. When
  // the author removed the message there is no moderation, and the moderator stays empty.
  if (const auto* retracted = message.child("retracted", retraction::kNs)) {
    const auto* moderated =
        retraction::first_child(*retracted, "moderated", retraction::kModerateVersions);
    const auto* reason = retracted->child("reason", retraction::kNs);
    return Tombstone{attr_or_empty(moderated, "by"), reason ? reason->text() : std::string()};
  }
  const auto* moderated =
      retraction::first_child(message, "moderated", retraction::kModerateVersions);
  // The second form: a moderation that holds retracted. The check matters because a live request
  // can also have a top-level moderation, but with a retract inside, and that is no tombstone.
  if (!moderated ||
      !retraction::first_child(*moderated, "retracted", retraction::kRetractVersions)) {
    return std::nullopt;
  }
  const auto* reason = retraction::first_child(*moderated, "reason", retraction::kModerateVersions);
  return Tombstone{attr_or_empty(moderated, "by"), reason ? reason->text() : std::string()};
}

InboundOutcome process_tombstone(Element message, const MessageRouteContext& context,
                                 const Tombstone& tombstone) {
  InboundOutcome outcome;
  auto built = build_xmpp_message_with_context_inner(std::move(message), context, true);
  // A message that cannot be built gives an empty outcome: no event and no retraction.
  if (!built) return outcome;
  // The target is the id of the message just built, so a tombstone with id "m7" yields both the
  // message m7 and a retraction of m7. This must come before the event below, which moves the
  // message away.
  outcome.retractions.push_back({.chat_id = built->chat_id.str(),
                                 .sender = std::string(built->sender_str()),
                                 .target_id = built->id,
                                 .moderator = tombstone.moderator,
                                 .reason = tombstone.reason,
                                 .is_outgoing = built->is_outgoing});
  outcome.events.push_back({events::MessageReceived{std::move(*built)}});
  return outcome;
}

}  // namespace tessarin_proto::engine::inbound::message
