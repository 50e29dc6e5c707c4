/*
 * Finds receipt elements by name and namespace, as a child of a message or as the element itself.
 */
#include "xmpp/xep/0184_message_delivery_receipts.hpp"

namespace xmpp::xep::receipts {

std::optional<std::optional<std::string>> first_received(const Element& message) {
  const Element* received = message.child("received", kNs);
  if (!received) return std::nullopt;
  auto id = received->attr("id");
  // The conditional has the inner optional type, so a missing id yields a present outer value
  // around an empty inner one.
  return id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
}

bool is_requested(const Element& message) {
  return message.has_child("request", kNs);
}

bool is_request(const Element& element) {
  return element.is("request", kNs);
}

bool is_received(const Element& element) {
  return element.is("received", kNs);
}

}  // namespace xmpp::xep::receipts
