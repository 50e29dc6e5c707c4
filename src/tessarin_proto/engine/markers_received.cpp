/*
 * Builds the marker in a single expression: the recipient is parsed first, so a bad address ends
 * the build before a stanza exists, and "to" is written from the parsed JID's text, not from the
 * caller's string.
 */
#include "tessarin_proto/engine/markers_received.hpp"

#include "xmpp/stanza.hpp"
#include "xmpp/xep/0333_chat_markers.hpp"

namespace tessarin_proto::engine::markers {

std::optional<xmpp::Element> build_received_marker(std::string_view recipient, bool group,
                                                   std::string_view message_id) {
  auto to = xmpp::Jid::parse(recipient);
  if (!to) return std::nullopt;
  namespace chat_markers = xmpp::xep::chat_markers;
  return xmpp::make_message(group ? xmpp::MessageType::Groupchat : xmpp::MessageType::Chat)
      .set_attr("to", to->str())
      .append(xmpp::Element("received", std::string(chat_markers::kNs))
                  .set_attr("id", std::string(message_id)));
}

}  // namespace tessarin_proto::engine::markers
