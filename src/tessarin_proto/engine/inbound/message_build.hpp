#pragma once

// The stored record of a received message. Part of tessarin_proto::engine::inbound::message.

#include <optional>

#include "tessarin_core/models.hpp"
#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

// The record of a received message: body and translations, reply, attachment, location,
// roster share, link metadata, mentions, ids, time and identity. None when the message cannot
// be placed in a chat, or (unless `allow_empty`) has no text, attachment or location.
std::optional<tessarin_core::models::XmppMessage> build_xmpp_message_with_context_inner(
    xmpp::Element message, const MessageRouteContext& context, bool allow_empty);

// The builder for messages that must carry content.
std::optional<tessarin_core::models::XmppMessage> build_xmpp_message_with_context(
    xmpp::Element message, const MessageRouteContext& context);

}  // namespace tessarin_proto::engine::inbound::message
