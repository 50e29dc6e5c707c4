#pragma once

// XEP-0444: Message Reactions (section 3): <reactions id='...'/> with one <reaction/> child
// per emoji; the set replaces the sender's earlier reactions to that message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::reactions {

inline constexpr std::string_view kNs = "urn:xmpp:reactions:0";

struct Reactions {
  // The id of the message reacted to.
  std::string id;
  // The texts of the <reaction/> children, in document order, as they stand.
  std::vector<std::string> reactions;

  // Reads <reactions/>; fails on another element or one without id.
  static base::Result<Reactions> parse(const Element& element);
  // <reactions id/> with one <reaction/> per text, in order.
  Element to_element() const;

  bool operator==(const Reactions&) const = default;
};

}  // namespace xmpp::xep::reactions
