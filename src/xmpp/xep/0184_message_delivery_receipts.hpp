#pragma once

// XEP-0184: Message Delivery Receipts (section 4): the <request/> of a receipt and the
// <received id='...'/> that answers it.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::receipts {

inline constexpr std::string_view kNs = "urn:xmpp:receipts";

// The first <received/> child of a message: nothing when there is none; otherwise its id,
// itself nothing when the element has no id attribute.
std::optional<std::optional<std::string>> first_received(const Element& message);
// Whether some child of the message is <request/>.
bool is_requested(const Element& message);
// Whether the element itself is a <request/>, or a <received/> with or without id.
bool is_request(const Element& element);
bool is_received(const Element& element);

}  // namespace xmpp::xep::receipts
