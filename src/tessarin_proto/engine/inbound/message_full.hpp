#pragma once

// A message that carries content of its own, stored as a new message: its record, the
// acknowledgements owed for it and the message it attaches to. Part of
// tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>

#include "tessarin_proto/engine/inbound/message_route.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

// The id of the first attach-to element, when it has a non-empty one.
std::optional<std::string> extract_attach_to(const xmpp::Element& message);

// MessageReceived with the built record (then LinkMetadataReceived when it carries link
// metadata), the replies owed to a live message, and the attachment record of an attach-to.
// Empty when the message builds to nothing.
InboundOutcome process_full_message(xmpp::Element message, const MessageRouteContext& context);

}  // namespace tessarin_proto::engine::inbound::message
