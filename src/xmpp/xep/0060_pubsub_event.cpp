/*
 * Finds the first event in a message whose items element names a node, and copies its published
 * items and retracted ids into an ItemsEvent.
 */
#include "xmpp/xep/0060_pubsub_event.hpp"

namespace xmpp::xep::pubsub_event {

std::optional<ItemsEvent> ItemsEvent::first_of(const Element& message) {
  for (const auto& event : message.children("event", kNs)) {
    const Element* items = event.child("items", kNs);
    auto node = items ? items->attr("node") : std::nullopt;
    if (!node) continue;
    ItemsEvent out{.node = std::string(*node)};
    for (const auto& child : items->children()) {
      if (child.ns() != kNs) continue;
      if (child.name() == "item") {
        Item item;
        if (auto id = child.attr("id")) item.id = std::string(*id);
        if (const Element* payload = child.children().first()) item.payload = *payload;
        out.items.push_back(std::move(item));
      } else if (child.name() == "retract") {
        out.retracted.emplace_back(child.attr("id").value_or(""));
      }
    }
    // An items element with a node is enough to end the search, even if it holds neither item nor
    // retract.
    return out;
  }
  return std::nullopt;
}

}  // namespace xmpp::xep::pubsub_event
