#pragma once

// Helpers of the inbound engine's tests: stanzas written as XML text, and a look into the
// events of an outcome.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::test_support {

// A stanza from XML text; the jabber:client namespace is added where the text names none.
inline xmpp::Element stanza(std::string_view xml) {
  std::string text(xml);
  if (text.find("xmlns=") == std::string::npos || text.find('>') < text.find("xmlns=")) {
    auto end = text.find_first_of(" />");
    text.insert(end, " xmlns='jabber:client'");
  }
  auto parsed = xmpp::Element::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().to_string());
  return std::move(*parsed);
}

// The payloads of the outcome's events of type T, in order.
template <class T>
std::vector<T> events_of(const InboundOutcome& outcome) {
  std::vector<T> out;
  for (const auto& event : outcome.events) {
    if (const auto* payload = event.get_if<T>()) out.push_back(*payload);
  }
  return out;
}

}  // namespace tessarin_proto::engine::inbound::test_support
