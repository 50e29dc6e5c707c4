/*
 * Extracts the message and optional delay from a forwarded element, moving a message that
 * inherited the forwarding namespace into the client one.
 */
#include "xmpp/xep/0297_stanza_forwarding.hpp"

#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp::xep::forwarding {

base::Result<Forwarded> Forwarded::parse(const Element& forwarded) {
  if (!forwarded.is("forwarded", kNs)) return base::fail("not a forwarded element");
  // Matched by name alone, because a message written without its own xmlns carries the forwarding
  // namespace.
  const Element* message = forwarded.children_named("message").first();
  if (!message) return base::fail("forwarded element without message");
  Element copy = message->ns() == ns::kClient ? *message : rewrite_ns(*message);
  if (stanza_kind(copy) != StanzaKind::Message) return base::fail("forwarded stanza is no message");
  Forwarded out{.message = std::move(copy)};
  if (const Element* d = forwarded.child("delay", delay::kNs)) {
    // An unreadable delay is dropped and does not fail the message.
    if (auto parsed = delay::Delay::parse(*d)) out.delay = std::move(*parsed);
  }
  return out;
}

Element rewrite_ns(const Element& element) {
  // Replaces just the forwarding namespace; a nested payload with another namespace keeps it.
  Element out(element.name(), element.ns() == kNs ? std::string(ns::kClient) : element.ns(),
              element.attrs());
  for (const auto& node : element.nodes()) {
    if (const Element* child = node.element()) {
      out.append(rewrite_ns(*child));
    } else {
      out.nodes().emplace_back(*node.text());
    }
  }
  return out;
}

}  // namespace xmpp::xep::forwarding
