#include "tessarin_session/actor/account_services.hpp"

namespace tessarin_session::actor::account_services {

void drain_one_resolution(XmppActor&, ActorContext&) {}

void drain_one_service(XmppActor&, ActorContext&) {}

void sweep_roster_for_service(XmppActor&, ActorContext&) {}

void sweep_contact_locations(XmppActor&, ActorContext&) {}

}  // namespace tessarin_session::actor::account_services
