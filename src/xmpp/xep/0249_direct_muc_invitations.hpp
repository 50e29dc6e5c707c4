#pragma once

// XEP-0249: Direct MUC Invitations (section 3): <x xmlns='jabber:x:conference' jid='room'/>
// with an optional reason (and password, continue and thread, which are not read here).

#include <string_view>

namespace xmpp::xep::direct_invite {

inline constexpr std::string_view kNs = "jabber:x:conference";
inline constexpr std::string_view kElement = "x";

}  // namespace xmpp::xep::direct_invite
