#pragma once

// The "received" chat marker (XEP-0333) that acknowledges a message. Part of
// tessarin_proto::engine::markers.

#include <optional>
#include <string_view>

#include "xmpp/element.hpp"

namespace tessarin_proto::engine::markers {

// A message to `recipient`, of type groupchat (a room) or chat, whose only child is a
// "received" marker naming `message_id`; nothing when the recipient is no JID.
std::optional<xmpp::Element> build_received_marker(std::string_view recipient, bool group,
                                                   std::string_view message_id);

}  // namespace tessarin_proto::engine::markers
