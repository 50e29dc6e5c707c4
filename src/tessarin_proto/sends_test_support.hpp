#pragma once

// For tests: the chat messages and tracking records that tests hand to an XmppSender.

#include <string>
#include <string_view>

#include "tessarin_proto/transport.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::test_support {

// A chat message with `body`, addressed to `to` when one is given.
inline xmpp::Element chat(std::string_view body, std::string_view to = {}) {
  xmpp::Element message = xmpp::make_message(xmpp::MessageType::Chat);
  if (!to.empty()) message.set_attr("to", std::string(to));
  return std::move(message).append(
      xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(body));
}

// The tracking record of a text message sent by `account` into the chat `chat_id`.
inline transport::TrackedSend tracked(std::string_view local_id,
                                      std::string_view account = "me@example.org",
                                      std::string_view chat_id = "peer@example.org") {
  return transport::TrackedSend{
      .command = {.chat_id = *tessarin_core::models::ChatId::from_str(chat_id),
                  .local_id = *tessarin_core::controller::LocalMessageId::from_string(
                      std::string(local_id)),
                  .content = {tessarin_core::controller::OutgoingMessageContent::Text{.text =
                                                                                          "hi"}}},
      .account = std::string(account)};
}

}  // namespace tessarin_proto::test_support
