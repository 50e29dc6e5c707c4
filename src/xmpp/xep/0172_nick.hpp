#pragma once

// XEP-0172: User Nickname (section 4.2): the <nick/> element that a subscription request may
// carry.

#include <string_view>

namespace xmpp::xep::nick {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/nick";

}  // namespace xmpp::xep::nick
