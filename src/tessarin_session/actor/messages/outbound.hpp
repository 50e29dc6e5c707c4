#pragma once

// The fate of a tracked outgoing stanza, as the owner task reports it; sent without waiting
// for a reply.

#include <string>

#include "tessarin_core/enums.hpp"
#include "tessarin_proto/transport.hpp"

namespace tessarin_session::actor::messages {

struct OutboundTransportFailed {
  tessarin_proto::transport::TrackedSend tracked;
  std::string error;
};
struct OutboundTransportSent {
  tessarin_proto::transport::TrackedSend tracked;
};
struct OutboundStanzaSequenced {
  tessarin_proto::transport::TrackedSend tracked;
  tessarin_core::enums::SmPosition position;
};

}  // namespace tessarin_session::actor::messages
