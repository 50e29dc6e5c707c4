#pragma once

// A stanza session negotiation message received from a peer, as the inbound outcome carries
// it; xmpp/xep/0155_stanza_session_negotiation.hpp reads the message.

#include "xmpp/jid.hpp"
#include "xmpp/xep/0155_stanza_session_negotiation.hpp"

namespace tessarin_proto::ssn {

struct SsnReceived {
  // The full `from` of the message.
  xmpp::Jid sender;
  xmpp::xep::ssn::SsnStanza stanza;
  bool operator==(const SsnReceived&) const = default;
};

}  // namespace tessarin_proto::ssn
