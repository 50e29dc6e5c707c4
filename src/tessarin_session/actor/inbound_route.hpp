#pragma once

// Where the session actor hands the stanzas it received: the inbound pipeline, which decrypts,
// classifies and stores them. The actor is built with one; it calls it on its own thread and
// answers the owner task only when the route has finished with the stanza, so that live
// stanzas are handled one at a time in arrival order.

#include <optional>
#include <string>
#include <vector>

#include "rt/task.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor {

// Keeps the events of consecutive outcomes in outcome order on their way to the bus (the
// inbound pipeline's; see inbound_pipeline.hpp).
class EventPublication;

class InboundRoute {
 public:
  virtual ~InboundRoute() = default;

  // First look, on the actor: nothing when the stanza is consumed here (handed to the decrypt
  // worker, an own echo dropped, or otherwise finished), else the stanza to route.
  virtual std::optional<xmpp::Element> take_live(XmppActor& actor, xmpp::Element stanza) = 0;
  // Resolves, classifies and applies one stanza received on the stream of `account`; the
  // task ends when all of that has been done.
  virtual rt::Task<void> resolve_and_route(XmppActor& actor, xmpp::Element stanza,
                                           std::string account) = 0;
  // The same for a message the decrypt worker turned into plaintext, received as `carbon` says.
  virtual rt::Task<void> route_decrypted(
      XmppActor& actor, xmpp::Element message,
      tessarin_proto::engine::inbound::message::MessageProvenance carbon, std::string account) {
    (void)carbon;
    return resolve_and_route(actor, std::move(message), std::move(account));
  }
  // The same for a run of consecutive presences, merged into one application.
  virtual rt::Task<void> route_presences(XmppActor& actor, std::vector<xmpp::Element> presences,
                                         std::string account) = 0;
};

}  // namespace tessarin_session::actor
