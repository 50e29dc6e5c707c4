#pragma once

// XEP-0199: XMPP Ping (sections 4.1 and 4.2): the ping request a client sends to its server
// to probe the stream, and the test for a ping it receives. The answer is the empty IQ result
// (make_iq_result).

#include <string>
#include <string_view>

#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace xmpp::xep::ping {

inline constexpr std::string_view kNs = "urn:xmpp:ping";

// <iq type='get' id='...' to='...'><ping xmlns='urn:xmpp:ping'/></iq>.
Element make_ping(std::string id, const Jid& to);
// An IQ get carrying a ping.
bool is_ping(const Element& iq);
// Whether the element is the <ping/> payload itself.
bool is_ping_payload(const Element& element);

}  // namespace xmpp::xep::ping
