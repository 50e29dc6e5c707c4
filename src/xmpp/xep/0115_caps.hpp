#pragma once

// XEP-0115: Entity Capabilities (section 4): the <c/> element of presences.

#include <string_view>

namespace xmpp::xep::caps {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/caps";

}  // namespace xmpp::xep::caps
