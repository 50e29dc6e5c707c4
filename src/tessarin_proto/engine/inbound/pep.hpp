#pragma once

// Routing of publish-subscribe event messages (XEP-0060, personal eventing of XEP-0163) by
// node: avatars, vCard languages, bookmarks, displayed-marker synchronisation, OMEMO device
// lists, locations, follow lists and channel posts.

#include <optional>
#include <string_view>

#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::pep {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "tessarin_proto::engine::inbound::pep";

// The outcome of the message's first items notification (possibly empty); nothing when the
// message has no `from` or carries no items notification. Bookmarks and displayed positions
// are taken only from the own account.
std::optional<InboundOutcome> route_pep_event(const xmpp::Element& message,
                                              std::string_view own_bare_jid);

// What one item of a location node holds.
ContactLocationPayload classify_location_item(const xmpp::Element* payload);

}  // namespace tessarin_proto::engine::inbound::pep
