#pragma once

// XEP-0224: Attention (section 4): <attention/> in a message asks the recipient to alert the
// user.

#include <string_view>

namespace xmpp::xep::attention {

inline constexpr std::string_view kNs = "urn:xmpp:attention:0";
inline constexpr std::string_view kElement = "attention";

}  // namespace xmpp::xep::attention
