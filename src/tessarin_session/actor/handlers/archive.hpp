#pragma once

// The registry of IQ waiters, through which a task awaits the answer to its IQ.

#include "tessarin_session/actor/messages/archive.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::handlers {

class Archive {
 public:
  void handle(messages::RegisterIqWaiter m, ActorContext& ctx);
  void handle(messages::RemoveIqWaiter m, ActorContext& ctx);

 private:
  XmppActor& self();
};

}  // namespace tessarin_session::actor::handlers
