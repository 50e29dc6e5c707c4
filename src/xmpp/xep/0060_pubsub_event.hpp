#pragma once

// XEP-0060: Publish-Subscribe, the item notifications of event messages (section 7.1.2,
// <event xmlns='http://jabber.org/protocol/pubsub#event'><items node='...'/></event>) with
// their published items and retractions (section 7.2.2.1). Other notifications (purge,
// delete, configuration, subscription) are recognised as events but not read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/element.hpp"

namespace xmpp::xep::pubsub_event {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/pubsub#event";

struct Item {
  std::optional<std::string> id;
  // The first child element; the item carries no payload without one.
  std::optional<Element> payload;
};

struct ItemsEvent {
  std::string node;
  std::vector<Item> items;
  // The ids of <retract/> children, in order (empty text for one without id).
  std::vector<std::string> retracted;

  // The items notification of the first child of `message` that is an event carrying one:
  // children that are no event, or events of another kind (or without node), are passed
  // over. Nothing when there is none.
  static std::optional<ItemsEvent> first_of(const Element& message);
};

}  // namespace xmpp::xep::pubsub_event
