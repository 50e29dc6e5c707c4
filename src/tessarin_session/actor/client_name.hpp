#pragma once

// The session's resolution of the client name that one online resource of a contact runs
// (XEP-0092), asked only of a resource whose capabilities list the protocol and kept per
// account, contact and resource: the contact's presence is published again with the name while
// the resource is still online. The queue that starts one resolution at a time belongs to the
// account services.

#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::client_name {

struct ResolvedClientName {
  std::string jid;
  std::string resource;
  std::string client_name;

  bool operator==(const ResolvedClientName&) const = default;
};

// The name of `bare_jid`/`resource` for the account, when there is one and the resource still
// has a presence row once it is known. Never fails: every failure is no result.
rt::Task<std::optional<ResolvedClientName>> resolve(std::string account, std::string bare_jid,
                                                    std::string resource, std::string ver,
                                                    tessarin_proto::transport::XmppSender sender,
                                                    rt::Addr<XmppActor> actor);

// Publishes PresenceUpdated for the resolved resource: available, with the name, nothing else.
void publish(const rt::Addr<tessarin_proto::events::EventBus>& bus,
             const std::optional<ResolvedClientName>& resolved);

// Runs one resolution on the actor's context with its live outbound handle and its own
// address, publishing what it finds; nothing without a live stream.
void start(XmppActor& actor, ActorContext& ctx, std::string account, std::string bare_jid,
           std::string resource, std::string ver);

}  // namespace tessarin_session::actor::client_name
