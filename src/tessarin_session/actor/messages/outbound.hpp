#pragma once

// Outgoing messages on their way to the wire: the send itself, the sends that come back to the
// session (held, handed back, put back), and the fate of a tracked outgoing stanza as the owner
// task reports it. None but SendMessage waits for a reply.

#include <set>
#include <string>
#include <vector>

#include "tessarin_core/controller.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_proto/transport.hpp"

namespace tessarin_session::actor::messages {

// One outgoing message to route: sent now, held while offline, or held for its room. The
// reply comes once the command has been routed or held; it is always a success.
struct SendMessage {
  tessarin_core::controller::SendMessageCommand command;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// The offline queue as it was taken for a flush, with the rooms found joined meanwhile.
struct FlushPendingSendsResolved {
  std::set<std::string> joined_rooms;
  std::vector<tessarin_core::controller::SendMessageCommand> commands;
};

// A command handed back by the send flow or the send actor; kept only while its row is
// Pending (it is then put back to Queued).
struct RequeuePendingSend {
  tessarin_core::controller::SendMessageCommand command;
};

// A group send the room never reflected: held for its room again until the room is back.
struct RecoverPendingGroupSend {
  tessarin_core::controller::SendMessageCommand command;
};

// Runs the stranded-send sweep now.
struct RetrySends {};

// 20 s after a group send was written on a stream without stream management: still not
// reflected, it is put back and its room recovered.
struct CheckPendingGroupSend {
  tessarin_core::controller::SendMessageCommand command;
  std::string account;
};

struct OutboundTransportFailed {
  tessarin_proto::transport::TrackedSend tracked;
  std::string error;
  // The stanza is larger than the server accepts: no later attempt can succeed.
  bool too_large = false;
};
struct OutboundTransportSent {
  tessarin_proto::transport::TrackedSend tracked;
};
struct OutboundStanzaSequenced {
  tessarin_proto::transport::TrackedSend tracked;
  tessarin_core::enums::SmPosition position;
};

}  // namespace tessarin_session::actor::messages
