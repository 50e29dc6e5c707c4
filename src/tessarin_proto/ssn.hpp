#pragma once

// A stanza session negotiation message received from a peer. Part of tessarin_proto::ssn.

#include "tessarin_proto/ssn_stanza.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_proto::ssn {

struct SsnReceived {
  // The full `from` of the message.
  xmpp::Jid sender;
  SsnStanza stanza;
  bool operator==(const SsnReceived&) const = default;
};

}  // namespace tessarin_proto::ssn
