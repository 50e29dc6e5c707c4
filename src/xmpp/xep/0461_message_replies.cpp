#include "xmpp/xep/0461_message_replies.hpp"

namespace xmpp::xep::reply {

std::optional<Reply> Reply::first_of(const Element& message) {
  const Element* reply = message.child("reply", kNs);
  if (!reply) return std::nullopt;
  return Reply{std::string(reply->attr("id").value_or("")),
               std::string(reply->attr("to").value_or(""))};
}

}  // namespace xmpp::xep::reply
