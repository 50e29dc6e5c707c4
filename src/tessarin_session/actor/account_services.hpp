#pragma once

// The account services' periodic jobs that the session actor runs from its start (capability
// and discovery resolutions, service classification, contact locations), and the queue of
// pending capability resolutions that poisoning empties. Of the jobs, the client-name
// resolution runs; the others come with the account services work and find nothing to do.

#include <deque>
#include <set>
#include <string>
#include <utility>

#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor {

// The client name of one contact resource, asked once it announced capabilities `ver`.
struct ClientNameJob {
  std::string jid;
  std::string resource;
  std::string ver;

  bool operator==(const ClientNameJob&) const = default;
};

// Pending capability and discovery resolutions.
struct CapsResolve {
  // Client-name resolutions, oldest first.
  std::deque<ClientNameJob> pending;
  std::deque<std::string> services;
  // (contact JID, resource) already queued: a resource is resolved again only after it went
  // unavailable.
  std::set<std::pair<std::string, std::string>> seen;

  void clear() {
    pending.clear();
    services.clear();
    seen.clear();
  }
  bool empty() const { return pending.empty() && services.empty() && seen.empty(); }
};

namespace account_services {

// Every 3 s: one pending client-name resolution while the session is usable; without a usable
// session the queue is emptied.
void drain_one_resolution(XmppActor& actor, ActorContext& ctx);
// Every 500 ms: the discovery of one queued entity.
void drain_one_service(XmppActor& actor, ActorContext& ctx);
// Every 45 s: queues roster entries without a service classification.
void sweep_roster_for_service(XmppActor& actor, ActorContext& ctx);
// Every 1800 s: probes contacts' location nodes and clears stale rows.
void sweep_contact_locations(XmppActor& actor, ActorContext& ctx);

}  // namespace account_services

}  // namespace tessarin_session::actor
