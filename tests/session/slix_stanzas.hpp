#pragma once

// What a slixmpp peer (SlixPeer) received, read back as stanzas: the messages of one sender and
// those carrying a given child element.

#include <string>
#include <string_view>
#include <vector>

#include "slix_peer.hpp"
#include "xmpp/element.hpp"

namespace tessarin_test::session {

// The attribute's value, empty when it is absent, "(none)" without an element.
inline std::string attr_of(const xmpp::Element* element, std::string_view name) {
  return element ? std::string(element->attr(name).value_or("")) : "(none)";
}

// The messages the peer got from `sender` (a room occupant, or an account with any resource), as
// elements.
inline std::vector<xmpp::Element> from_sender(const SlixPeer& peer, std::string_view sender) {
  std::vector<xmpp::Element> found;
  for (const auto& e : peer.events()) {
    if (e["event"] != "message") continue;
    const std::string from = e["from"];
    if (from != sender && !from.starts_with(std::string(sender) + "/")) continue;
    if (auto parsed = xmpp::Element::parse(std::string(e["xml"]))) {
      found.push_back(std::move(*parsed));
    }
  }
  return found;
}

// Each message the peer got from `sender` that carries the child `name` of `ns`.
inline std::vector<xmpp::Element> carrying(const SlixPeer& peer, std::string_view name,
                                           std::string_view ns, std::string_view sender) {
  std::vector<xmpp::Element> found;
  for (auto& message : from_sender(peer, sender)) {
    if (message.has_child(name, ns)) found.push_back(std::move(message));
  }
  return found;
}

}  // namespace tessarin_test::session
