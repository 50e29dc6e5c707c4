#pragma once

// What reaches the session's inbound path: every received stanza offered first to the
// interception, runs of presences, stanzas stashed for later, and the owner task's queue item.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/oneshot.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "xmpp/element.hpp"
#include "xmpp/stream.hpp"

namespace tessarin_session::actor::messages {

// A received stanza offered before it is queued: the session consumes what it can settle at
// once (IQ results for waiters, archive results, group-chat join errors) and replies with
// nothing, or hands the stanza back for normal routing.
struct InterceptInboundStanza {
  xmpp::Element stanza;
  using Reply = std::optional<xmpp::Element>;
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

// A message the decrypt worker turned into plaintext, with how it was received (directly, in a
// carbon of either direction, or in a mention forward); answered when it has been routed and
// executed. Its sender does not wait for the answer.
struct RouteDecryptedMessage {
  xmpp::Element message;
  tessarin_proto::engine::inbound::message::MessageProvenance carbon =
      tessarin_proto::engine::inbound::message::MessageProvenance::LiveDirect;
};

// An item of the owner task's bounded inbound queue: a stream event, and for Online the signal
// that the router fires once the session has handled it.
struct InboundItem {
  xmpp::stream::Event event;
  std::optional<rt::oneshot::Sender<std::monostate>> online_done;
};

}  // namespace tessarin_session::actor::messages
