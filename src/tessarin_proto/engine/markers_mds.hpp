#pragma once

// The own read position in one conversation as the displayed-marker synchronisation node
// (XEP-0490) states it. Part of tessarin_proto::engine::markers.

#include <string>

namespace tessarin_proto::engine::markers {

struct MdsRef {
  // The conversation's JID (the node item's id).
  std::string chat_id;
  // The archive's stanza id of the last displayed message; never empty.
  std::string stanza_id;

  bool operator==(const MdsRef&) const = default;
};

}  // namespace tessarin_proto::engine::markers
