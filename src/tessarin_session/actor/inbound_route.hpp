#pragma once

// Where the session actor hands the stanzas it received: the inbound pipeline, which decrypts,
// classifies and stores them. The actor is built with one; it calls it on its own thread and
// answers the owner task only when the route has finished with the stanza, so that live
// stanzas are handled one at a time in arrival order.

#include <optional>
#include <string>
#include <vector>

#include "rt/task.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor {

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
  // The same for a run of consecutive presences, merged into one application.
  virtual rt::Task<void> route_presences(XmppActor& actor, std::vector<xmpp::Element> presences,
                                         std::string account) = 0;
};

// Takes every stanza and does nothing with it: the route of a session built without one.
class DiscardingRoute final : public InboundRoute {
 public:
  std::optional<xmpp::Element> take_live(XmppActor&, xmpp::Element stanza) override {
    return stanza;
  }
  rt::Task<void> resolve_and_route(XmppActor&, xmpp::Element, std::string) override { co_return; }
  rt::Task<void> route_presences(XmppActor&, std::vector<xmpp::Element>, std::string) override {
    co_return;
  }
};

}  // namespace tessarin_session::actor
