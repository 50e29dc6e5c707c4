#pragma once

// The own read position in one conversation as the displayed-marker synchronisation node
// (XEP-0490) states it. Part of tessarin_proto::engine::markers.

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

}  // namespace tessarin_proto::engine::markers
