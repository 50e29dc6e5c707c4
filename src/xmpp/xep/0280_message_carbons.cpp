/*
 * Unwraps a carbon: the wrapper's name gives the direction, and the forwarding code parses the
 * element inside, its error passed on with context added.
 */
#include "xmpp/xep/0280_message_carbons.hpp"

namespace xmpp::xep::carbons {

std::string_view direction_name(Direction direction) {
  return direction == Direction::Received ? "received" : "sent";
}

bool is_wrapper(const Element& element) {
  return element.ns() == kNs && (element.name() == "received" || element.name() == "sent");
}

base::Result<Carbon> Carbon::parse(const Element& wrapper) {
  if (!is_wrapper(wrapper)) return base::fail("not a carbon wrapper");
  // is_wrapper has already limited the name to two, so anything but sent means received.
  const Direction direction = wrapper.name() == "sent" ? Direction::Sent : Direction::Received;
  const Element* forwarded = wrapper.child("forwarded", forwarding::kNs);
  if (!forwarded) return base::fail("carbon without forwarded element");
  auto parsed = forwarding::Forwarded::parse(*forwarded);
  if (!parsed) return std::move(parsed.error()).context("carbon");
  return Carbon{direction, std::move(*parsed)};
}

}  // namespace xmpp::xep::carbons
