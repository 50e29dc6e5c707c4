/*
 * Builds the two halves of a tracked send: the chat stanza, and the record naming its account,
 * chat and local id. They are built independently, and neither is checked against the other.
 */
#pragma once

// The chat messages and tracking records the owner-task tests send.

#include <string>
#include <string_view>

#include "tessarin_proto/transport.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_test::session {

inline xmpp::Element chat(std::string_view to, std::string_view body) {
  return xmpp::make_message(xmpp::MessageType::Chat)
      .set_attr("to", std::string(to))
      .append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(body));
}

// Both ids must parse, as the results are dereferenced directly. The recorded content is a fixed
// "x", whatever body the stanza carries.
inline tessarin_proto::transport::TrackedSend tracked(std::string_view account,
                                                      std::string_view chat_id,
                                                      std::string_view local_id) {
  return tessarin_proto::transport::TrackedSend{
      .command = {.chat_id = *tessarin_core::models::ChatId::from_str(chat_id),
                  .local_id = *tessarin_core::controller::LocalMessageId::from_string(
                      std::string(local_id)),
                  .content = {tessarin_core::controller::OutgoingMessageContent::Text{.text =
                                                                                          "x"}}},
      .account = std::string(account)};
}

}  // namespace tessarin_test::session
