#pragma once

// Messages that refer to an earlier message instead of carrying new content: delivery
// receipts (XEP-0184), chat markers (XEP-0333), reactions (XEP-0444), corrections (XEP-0308)
// and translations fastened to a message. Each extractor names its target; what becomes of
// an unknown target is decided where the records are applied. Part of
// tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>

#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

// The id named by the first receipt <received/>: nothing without one, none when it has no id.
std::optional<std::optional<std::string>> extract_receipt(const xmpp::Element& message);

struct ChatMarkerUpdates {
  // The own read position moved on another own client.
  std::optional<DisplayedBoundaryRef> boundary;
  // A peer's marker for an own message.
  std::optional<ReadMarkerRef> read_marker;
};

// A peer's marker as a read marker; an own displayed marker (from another own client) as a
// displayed boundary; nothing for an own received or acknowledged marker, or when the message
// has no identity.
std::optional<ChatMarkerUpdates> extract_chat_marker_updates_with_context(
    const xmpp::Element& message, const msg_parse::IdentityContext& context);

// The sender's set of reactions from the first reactions element with an id.
std::optional<ReactionRef> extract_reaction_with_context(const xmpp::Element& message,
                                                         const msg_parse::IdentityContext& context);

// The id named by the first last-message-correction element.
std::optional<std::string> extract_replace(const xmpp::Element& message);

// A correction stored as a new message whose events name the replaced id: MessageReceived
// becomes MessageContentUpdated (edited), link metadata moves to the replaced id. Replies
// still name the correcting stanza's own id.
InboundOutcome process_correction(xmpp::Element message, const MessageRouteContext& context,
                                  std::string replaced_id);

// A translation fastened to an earlier message whose text is this message's body; nothing
// when the body is empty or the message has no identity.
std::optional<TranslationAttachmentRef> extract_fastened_translation(
    const xmpp::Element& message, const msg_parse::IdentityContext& context);

}  // namespace tessarin_proto::engine::inbound::message
