#pragma once

// XEP-0280: Message Carbons (sections 6 and 7, version urn:xmpp:carbons:2): the <received/>
// and <sent/> wrappers, each holding one XEP-0297 forwarded message.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0297_stanza_forwarding.hpp"

namespace xmpp::xep::carbons {

inline constexpr std::string_view kNs = "urn:xmpp:carbons:2";

enum class Direction : std::uint8_t { Received, Sent };

// "received" or "sent".
std::string_view direction_name(Direction direction);

// Whether the element claims to be a carbon wrapper: "received" or "sent" in the carbons
// namespace, whether or not its content reads.
bool is_wrapper(const Element& element);

struct Carbon {
  Direction direction = Direction::Received;
  forwarding::Forwarded forwarded;

  // Reads a "received" or "sent" wrapper; fails on another element or a wrapper without a
  // readable forwarded message.
  static base::Result<Carbon> parse(const Element& wrapper);
};

}  // namespace xmpp::xep::carbons
