#pragma once

// The session's inbound pipeline: the route that resolves each received stanza against the
// database, classifies it into an outcome, prepares the outcome in one database phase and
// executes it: stored messages, receipts, reactions and retractions by detached tasks, owed
// replies sent, events published in outcome order. A stanza whose database phase fails is
// dropped whole; the owner task is answered all the same.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "rt/executor.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_session/actor/inbound_route.hpp"

namespace tessarin_session::actor {

class InboundPipeline final : public InboundRoute {
 public:
  std::optional<xmpp::Element> take_live(XmppActor& actor, xmpp::Element stanza) override;
  rt::Task<void> resolve_and_route(XmppActor& actor, xmpp::Element stanza,
                                   std::string account) override;
  rt::Task<void> route_presences(XmppActor& actor, std::vector<xmpp::Element> presences,
                                 std::string account) override;
};

namespace inbound {

// Prepares the outcome in the database (the join state of the rooms its events name) and,
// when that succeeded, executes it; otherwise drops it with a warning.
rt::Task<void> execute_inbound(XmppActor& actor,
                               tessarin_proto::engine::inbound::InboundOutcome outcome);

// Takes the outcome apart on the actor's turn: detached tasks for its writes, the replies it
// owes, and its events published last, in order.
void execute_inbound_with_connection_state(XmppActor& actor, const rt::Executor& executor,
                                           tessarin_proto::engine::inbound::InboundOutcome outcome,
                                           const std::unordered_set<std::string>& connected_rooms);

}  // namespace inbound

}  // namespace tessarin_session::actor
