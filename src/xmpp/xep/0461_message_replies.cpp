/*
 * Reads the reply reference out of a message and writes it back as an element.
 */
#include "xmpp/xep/0461_message_replies.hpp"

namespace xmpp::xep::reply {

std::optional<Reply> Reply::first_of(const Element& message) {
  const Element* reply = message.child("reply", kNs);
  if (!reply) return std::nullopt;
  // Absent attributes become empty strings; on writing, an empty id is kept but an empty "to" is
  // dropped.
  return Reply{std::string(reply->attr("id").value_or("")),
               std::string(reply->attr("to").value_or(""))};
}

Element Reply::to_element() const {
  Element out("reply", std::string(kNs));
  out.set_attr("id", id);
  if (!to.empty()) out.set_attr("to", to);
  return out;
}

}  // namespace xmpp::xep::reply
