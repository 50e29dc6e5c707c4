/*
 * Decides which acknowledgements a received message is owed. AckContext::capture takes what is
 * needed from the stanza, and build_replies later combines it with the message model built from
 * it. Our own messages get none, room messages at most a marker, and others at most a delivery
 * receipt.
 */
#include "tessarin_proto/engine/inbound/message_ack.hpp"

#include "tessarin_proto/engine/markers_chat.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0184_message_delivery_receipts.hpp"
#include "xmpp/xep/0333_chat_markers.hpp"

namespace tessarin_proto::engine::inbound::message {

AckContext AckContext::capture(const xmpp::Element& message) {
  // An unreadable sender is treated like a missing one, which rules out a receipt.
  auto from = xmpp::stanza_from(message);
  return {
      .message_id = std::string(message.attr("id").value_or("")),
      .sender = from ? std::move(*from) : std::nullopt,
      .is_groupchat = xmpp::message_type(message) == xmpp::MessageType::Groupchat,
      .receipt_requested = xmpp::xep::receipts::is_requested(message),
      .markable = xmpp::xep::chat_markers::is_markable(message),
  };
}

std::vector<xmpp::Element> AckContext::build_replies(
    const tessarin_core::models::XmppMessage& built) const {
  std::vector<xmpp::Element> replies;
  if (built.is_outgoing) return replies;
  if (is_groupchat) {
    // The marker refers to the model's stanza_id, not to message_id.
    if (markable && !built.stanza_id.empty()) {
      if (auto marker =
              markers::build_received_marker(built.chat_id.str(), true, built.stanza_id)) {
        replies.push_back(std::move(*marker));
      }
    }
    // Returns even without a marker, so a receipt request in a room goes unanswered.
    return replies;
  }
  // The receipt names the message by its id, so without one there is nothing to confirm.
  if (receipt_requested && !message_id.empty() && sender) {
    replies.push_back(xmpp::make_message(xmpp::MessageType::Chat)
                          .set_attr("to", sender->str())
                          .append(xmpp::Element("received", std::string(xmpp::xep::receipts::kNs))
                                      .set_attr("id", message_id)));
  }
  return replies;
}

}  // namespace tessarin_proto::engine::inbound::message
