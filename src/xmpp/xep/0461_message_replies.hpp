#pragma once

// XEP-0461: Message Replies (section 3): <reply/> naming the message replied to and its author.

#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::reply {

inline constexpr std::string_view kNs = "urn:xmpp:reply:0";

struct Reply {
  // The id of the message replied to; empty when the element has none.
  std::string id;
  // The author of that message as written (often a full JID); empty when absent.
  std::string to;

  // The first <reply/> child of a message; nothing when it has none.
  static std::optional<Reply> first_of(const Element& message);
  // <reply id/> with "to" after it when `to` is not empty.
  Element to_element() const;

  bool operator==(const Reply&) const = default;
};

}  // namespace xmpp::xep::reply
