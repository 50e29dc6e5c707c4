#pragma once

// XEP-0297: Stanza Forwarding (section 3): <forwarded xmlns='urn:xmpp:forward:0'/> holding an
// optional XEP-0203 delay and the forwarded message.

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"

namespace xmpp::xep::forwarding {

inline constexpr std::string_view kNs = "urn:xmpp:forward:0";

struct Forwarded {
  // The first delay child, when it reads; a delay that does not read counts as none.
  std::optional<delay::Delay> delay;
  // The forwarded message, in jabber:client when it only inherited the forwarding namespace.
  Element message;

  // Reads <forwarded/>: its first child named "message" (a copy, passed through rewrite_ns
  // unless it is in jabber:client) must be a message stanza.
  static base::Result<Forwarded> parse(const Element& forwarded);
};

// A copy of the element tree in which every element of the forwarding namespace is put in
// jabber:client: a forwarded stanza without a namespace declaration of its own inherits
// urn:xmpp:forward:0. Attributes and text are copied as they are.
Element rewrite_ns(const Element& element);

}  // namespace xmpp::xep::forwarding
