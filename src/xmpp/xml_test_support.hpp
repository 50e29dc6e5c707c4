#pragma once

// For tests: elements written as XML text.

#include <stdexcept>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::test_support {

inline xmpp::Element xml(std::string_view text) {
  auto parsed = xmpp::Element::parse(text);
  if (!parsed) throw std::invalid_argument(parsed.error().to_string());
  return std::move(*parsed);
}

// A jabber:client message holding the given payload XML.
inline xmpp::Element message_with(std::string_view payloads) {
  return xml("<message xmlns='jabber:client'>" + std::string(payloads) + "</message>");
}

}  // namespace xmpp::test_support
