/*
 * Defines flush_pending_reaction_queue with an empty body that touches neither the actor nor the
 * context.
 */
#include "tessarin_session/actor/handlers/outbound.hpp"

#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {

void flush_pending_reaction_queue(XmppActor&, ActorContext&) {}

}  // namespace tessarin_session::actor::handlers
