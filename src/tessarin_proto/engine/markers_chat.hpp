#pragma once

// The chat markers of XEP-0333 that say a message was received or displayed: reading the marker
// of a received message and building the markers the account owes. Part of
// tessarin_proto::engine::markers.

#include <optional>
#include <string_view>

#include "xmpp/element.hpp"
#include "xmpp/xep/0333_chat_markers.hpp"

namespace tessarin_proto::engine::markers {

using ChatMarkerKind = xmpp::xep::chat_markers::Kind;
// A marker's id (never empty) and kind.
using ChatMarker = xmpp::xep::chat_markers::Marker;

// The first child of the message that is a marker with a non-empty id; markers without one are
// passed over.
std::optional<ChatMarker> extract_chat_marker(const xmpp::Element& message);

// A message to `recipient`, of type groupchat (a room) or chat, without id or body, whose only
// child is a "received" (or "displayed") marker naming `message_id`; nothing when the recipient
// is no JID.
std::optional<xmpp::Element> build_received_marker(std::string_view recipient, bool group,
                                                   std::string_view message_id);
std::optional<xmpp::Element> build_displayed_marker(std::string_view recipient, bool group,
                                                    std::string_view message_id);

}  // namespace tessarin_proto::engine::markers
