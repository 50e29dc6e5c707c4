#pragma once

// The account services' periodic jobs that the session actor runs from its start (capability
// and discovery resolutions, service classification, contact locations), and the queue of
// pending capability resolutions that poisoning empties. The jobs come with the account
// services work; until then each run finds nothing to do.

#include <deque>
#include <string>
#include <unordered_set>

#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor {

// Pending capability and discovery resolutions.
struct CapsResolve {
  std::deque<std::string> pending;
  std::deque<std::string> services;
  std::unordered_set<std::string> seen;

  void clear() {
    pending.clear();
    services.clear();
    seen.clear();
  }
  bool empty() const { return pending.empty() && services.empty() && seen.empty(); }
};

namespace account_services {

// Every 3 s: one pending capability or discovery resolution.
void drain_one_resolution(XmppActor& actor, ActorContext& ctx);
// Every 500 ms: the discovery of one queued entity.
void drain_one_service(XmppActor& actor, ActorContext& ctx);
// Every 45 s: queues roster entries without a service classification.
void sweep_roster_for_service(XmppActor& actor, ActorContext& ctx);
// Every 1800 s: probes contacts' location nodes and clears stale rows.
void sweep_contact_locations(XmppActor& actor, ActorContext& ctx);

}  // namespace account_services

}  // namespace tessarin_session::actor
