#pragma once

// Retractions (XEP-0424) and moderations (XEP-0425) of received messages, in the current
// top-level form and in the older fastening form, and the tombstones an archive returns in
// place of a retracted message. Only the room itself may moderate: a moderation claimed by an
// occupant, or by a bare JID that is no stored group chat, counts as its sender's own
// retraction. Part of
// tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>

#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

// A retraction found in a live message; the elements are borrowed from the message.
struct LiveRetract {
  const xmpp::Element* retract = nullptr;
  // The moderation that goes with it.
  const xmpp::Element* moderated = nullptr;
  // The target id of the fastening form.
  std::optional<std::string> apply_to_id;

  // The moderation's `by` when not empty, else the id of its first occupant-id child when not
  // empty, else empty (also without moderation).
  static std::string moderated_by(const xmpp::Element* moderated);
};

// The retraction an apply-to element (fastening) wraps, directly or inside a moderation.
std::optional<LiveRetract> fastened_retract(const xmpp::Element& message);

// Whether the message carries a moderation in a form a retraction is read from: a top-level
// retract holding one, a top-level moderation holding a retract, or a fastened moderation.
bool carries_moderation(const xmpp::Element& message);

// The retraction record of the message; nothing without a retraction target or identity.
std::optional<RetractionRef> extract_retraction(const xmpp::Element& message,
                                                const MessageRouteContext& context);

// What an archive's tombstone says of the retracted message.
struct Tombstone {
  std::string moderator;
  std::string reason;
  bool operator==(const Tombstone&) const = default;
};

// A retracted element of version 1, or a moderation that holds a retracted element.
std::optional<Tombstone> extract_tombstone(const xmpp::Element& message);

// The archived message built even without content, and its retraction.
InboundOutcome process_tombstone(xmpp::Element message, const MessageRouteContext& context,
                                 const Tombstone& tombstone);

}  // namespace tessarin_proto::engine::inbound::message
