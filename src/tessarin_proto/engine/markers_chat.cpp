/*
 * Reads the chat marker of a received message and builds the markers sent in return. Both builders
 * go through marker_message and differ only in the marker kind they pass.
 */
#include "tessarin_proto/engine/markers_chat.hpp"

#include <string>

#include "xmpp/stanza.hpp"

namespace tessarin_proto::engine::markers {

namespace {

std::optional<xmpp::Element> marker_message(std::string_view recipient, bool group,
                                            ChatMarkerKind kind, std::string_view message_id) {
  // Parsing comes first, so that no message is built for an unusable recipient; "to" is then
  // written from the parsed JID and not from the caller's text.
  auto to = xmpp::Jid::parse(recipient);
  if (!to) return std::nullopt;
  return xmpp::make_message(group ? xmpp::MessageType::Groupchat : xmpp::MessageType::Chat)
      .set_attr("to", to->str())
      .append(ChatMarker{kind, std::string(message_id)}.to_element());
}

}  // namespace

std::optional<ChatMarker> extract_chat_marker(const xmpp::Element& message) {
  return ChatMarker::first_of(message);
}

std::optional<xmpp::Element> build_received_marker(std::string_view recipient, bool group,
                                                   std::string_view message_id) {
  return marker_message(recipient, group, ChatMarkerKind::Received, message_id);
}

std::optional<xmpp::Element> build_displayed_marker(std::string_view recipient, bool group,
                                                    std::string_view message_id) {
  return marker_message(recipient, group, ChatMarkerKind::Displayed, message_id);
}

}  // namespace tessarin_proto::engine::markers
