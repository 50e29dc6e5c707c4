#pragma once

// The inbound seam: the interception that sees every received stanza first, and the stanzas
// that the session hands on to its InboundRoute (runs of presences, stashed stanzas; single
// live stanzas come as stream events, handlers/lifecycle.hpp).

#include <optional>

#include "rt/task.hpp"
#include "tessarin_session/actor/messages/inbound.hpp"
#include "tessarin_session/actor/messages/inbound_requests.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::handlers {

class Inbound {
 public:
  std::optional<xmpp::Element> handle(messages::InterceptInboundStanza m, ActorContext& ctx);
  rt::Task<void> handle(messages::XmppInboundPresenceBatch m, ActorContext& ctx);
  rt::Task<void> handle(messages::InjectStashedStanza m, ActorContext& ctx);
  rt::Task<void> handle(messages::RouteDecryptedMessage m, ActorContext& ctx);
  // Stores and announces the device lists off the actor (the network only while live).
  void handle(messages::PersistOmemoDevicelists m, ActorContext& ctx);

 private:
  XmppActor& self();
};

}  // namespace tessarin_session::actor::handlers
