/*
 * Turns one content-bearing message into an InboundOutcome. Whatever is needed from the stanza is
 * read first, because building the record consumes it. The built record then serves the replies,
 * the attachment and the link metadata before it is itself moved into the MessageReceived event.
 */
#include "tessarin_proto/engine/inbound/message_full.hpp"

#include "tessarin_proto/engine/inbound/message_ack.hpp"
#include "tessarin_proto/engine/inbound/message_build.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/xep/0367_message_attaching.hpp"

namespace tessarin_proto::engine::inbound::message {

std::optional<std::string> extract_attach_to(const xmpp::Element& message) {
  namespace attaching = xmpp::xep::attaching;
  const auto* attach = message.child(attaching::kElement, attaching::kNs);
  if (!attach) return std::nullopt;
  auto id = attach->attr("id");
  if (!id || id->empty()) return std::nullopt;
  return std::string(*id);
}

InboundOutcome process_full_message(xmpp::Element message, const MessageRouteContext& context) {
  const auto ack = AckContext::capture(message);
  auto attach_to = extract_attach_to(message);
  auto built = build_xmpp_message_with_context(std::move(message), context);
  InboundOutcome outcome;
  if (!built) return outcome;
  // Both conditions must hold, so a carbon or an archived copy is stored without being
  // acknowledged again.
  if (context.provenance == MessageProvenance::LiveDirect && !context.from_archive) {
    outcome.replies = ack.build_replies(*built);
  }
  if (attach_to) {
    outcome.message_attachments.push_back(
        MessageAttachmentRef::for_message(*built, std::move(*attach_to)));
  }
  // Copied out before the record is moved away, yet pushed second so that the message's event
  // precedes its metadata.
  std::optional<events::LinkMetadataReceived> link;
  if (built->link_metadata) {
    link = events::LinkMetadataReceived{built->chat_id.str(), built->id, *built->link_metadata};
  }
  outcome.events.push_back({events::MessageReceived{std::move(*built)}});
  if (link) outcome.events.push_back({std::move(*link)});
  return outcome;
}

}  // namespace tessarin_proto::engine::inbound::message
