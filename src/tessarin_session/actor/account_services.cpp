/*
 * Takes at most one client-name job per call off the actor's queue and starts it, as long as the
 * connection is usable. The other three jobs have empty bodies.
 */
#include "tessarin_session/actor/account_services.hpp"

#include <utility>

#include "tessarin_session/actor/client_name.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::account_services {

void drain_one_resolution(XmppActor& actor, ActorContext& ctx) {
  if (!actor.connection_usable()) {
    // Only the job queue is emptied; services and seen keep their entries.
    actor.caps.pending.clear();
    return;
  }
  if (actor.caps.pending.empty()) return;
  // Moved out first, since pop_front destroys the element.
  ClientNameJob job = std::move(actor.caps.pending.front());
  actor.caps.pending.pop_front();
  client_name::start(actor, ctx, actor.current_own_bare(), std::move(job.jid),
                     std::move(job.resource), std::move(job.ver));
}

void drain_one_service(XmppActor&, ActorContext&) {}

void sweep_roster_for_service(XmppActor&, ActorContext&) {}

void sweep_contact_locations(XmppActor&, ActorContext&) {}

}  // namespace tessarin_session::actor::account_services
