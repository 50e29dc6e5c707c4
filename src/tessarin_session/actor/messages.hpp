#pragma once

// What the connection owner task and the session actor (XmppActor) tell each other. The owner
// task reaches the session through a SessionLink (session_link.hpp), so any actor that handles
// these messages can stand in for it.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/oneshot.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_proto/transport.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stream.hpp"

namespace tessarin_session::actor::messages {

// The connection is broken: the session starts its reconnect path with back-off. Sent without
// waiting for a reply.
struct PoisonConnection {
  std::string reason;
};

// The stream-management snapshot cell of a newly built client; the owner task waits for the
// reply and ignores it.
struct SetSmCell {
  std::shared_ptr<xmpp::stream::SmCell> cell;
};

// A received stanza offered before it is queued: the session consumes what it can settle at
// once (IQ results for waiters, archive results, group-chat join errors) and replies with
// nothing, or hands the stanza back for normal routing.
struct InterceptInboundStanza {
  xmpp::Element stanza;
  using Reply = std::optional<xmpp::Element>;
};

// One stream event in arrival order; the reply comes when its whole processing has finished.
struct XmppInboundEvent {
  xmpp::stream::Event event;
  bool resume_attempted = false;
};

// Consecutive presences in arrival order; the reply comes when all of them are processed.
struct XmppInboundPresenceBatch {
  std::vector<xmpp::Element> presences;
};

// A stanza that was stashed for later, as its XML text; handled exactly as a stanza just read
// from the stream, and answered when that processing has finished (at once for a text that is
// no stanza).
struct InjectStashedStanza {
  std::string stanza_xml;
};

// The fate of a tracked outgoing stanza, sent without waiting for a reply.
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

// An item of the owner task's bounded inbound queue: a stream event, and for Online the signal
// that the router fires once the session has handled it.
struct InboundItem {
  xmpp::stream::Event event;
  std::optional<rt::oneshot::Sender<std::monostate>> online_done;
};

}  // namespace tessarin_session::actor::messages
