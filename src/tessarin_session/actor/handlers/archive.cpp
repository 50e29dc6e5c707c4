/*
 * Passes both waiter messages on to the actor's connection, which holds the waiters; nothing is
 * kept here.
 */
#include "tessarin_session/actor/handlers/archive.hpp"

#include <utility>

#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {

// Valid only while this object is the base part of an XmppActor.
XmppActor& Archive::self() {
  return static_cast<XmppActor&>(*this);
}

void Archive::handle(messages::RegisterIqWaiter m, ActorContext&) {
  self().conn.register_waiter(std::move(m.id), std::move(m.tx), std::move(m.to));
}

void Archive::handle(messages::RemoveIqWaiter m, ActorContext&) {
  self().conn.remove_waiter(m.id);
}

}  // namespace tessarin_session::actor::handlers
