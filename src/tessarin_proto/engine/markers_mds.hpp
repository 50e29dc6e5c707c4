#pragma once

// The own read position in one conversation as the displayed-marker synchronisation node
// (XEP-0490) states it: reading a node item, publishing the position and fetching the node.
// Part of tessarin_proto::engine::markers.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace tessarin_proto::engine::markers {

struct MdsRef {
  // The conversation's JID (the node item's id).
  std::string chat_id;
  // The archive's stanza id of the last displayed message; never empty.
  std::string stanza_id;

  bool operator==(const MdsRef&) const = default;
};

// The position an item of the node states: its id must not be empty and its payload must be
// <displayed/>, whose first <stanza-id/> child carries a non-empty id.
std::optional<MdsRef> parse_mds_item(std::optional<std::string_view> item_id,
                                     const xmpp::Element* payload);

// An IQ set, without "to", that publishes to the own node one item with id `chat` holding
// <displayed/> with the stanza id `stanza_id` given by `by`, with the publish options that keep
// the item (persist, any number, never sent on subscription, whitelist access). Nothing when
// `by` is no JID.
std::optional<xmpp::Element> build_mds_publish(std::string iq_id, std::string_view chat,
                                               std::string_view stanza_id, std::string_view by);

// An IQ get, without "to", for every item of the own node.
xmpp::Element build_mds_fetch(std::string iq_id);

}  // namespace tessarin_proto::engine::markers
