#pragma once

// The one body of a message that is shown. Part of tessarin_proto::engine::inbound::message.

#include <string>

#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

struct Body {
  // The body's xml:lang; empty for a body without one.
  std::string lang;
  std::string text;
  bool operator==(const Body&) const = default;
};

// The body in the own language (the exact tag, ignoring ASCII case, else the same primary
// subtag), else the one without language, else the one in the stanza's xml:lang, else the
// first in tag order. Both texts are empty for a message without body.
Body best_body(const xmpp::Element& message);
// The text of best_body.
std::string extract_body(const xmpp::Element& message);

}  // namespace tessarin_proto::engine::inbound::message
