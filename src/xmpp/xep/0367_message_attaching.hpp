#pragma once

// XEP-0367: Message Attaching (section 3): <attach-to id='...'/> attaches a message to an
// earlier one.

#include <string_view>

namespace xmpp::xep::attaching {

inline constexpr std::string_view kNs = "urn:xmpp:message-attaching:1";
inline constexpr std::string_view kElement = "attach-to";

}  // namespace xmpp::xep::attaching
