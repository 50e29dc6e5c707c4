/*
 * Derives a sender's text and display name from the message record, and copies its mentions out
 * for the interface.
 */
#include "tessarin_core/models/message.hpp"

#include "base/utf8.hpp"

namespace tessarin_core::models {

std::string_view XmppMessage::sender_str() const {
  return sender_id ? std::string_view(sender_id->str()) : std::string_view();
}

std::string XmppMessage::display_sender_name() const {
  for (const std::string* name : {&real_sender_name, &sender_name}) {
    auto trimmed = base::trim_white_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!sender_id) return "";
  if (const auto* occupant = sender_id->occupant()) {
    return std::string(kind == "groupchat" ? occupant->resource() : occupant->node());
  }
  // A bare JID's node (or whole text), or the raw text untouched.
  return sender_id->short_name();
}

MentionData MentionData::from(const XmppMessage& message) {
  return {message.explicit_mentions, message.reference_jids};
}

}  // namespace tessarin_core::models
