#pragma once

// The executor's part for what an outcome says about contacts, rooms and the block list: the
// roster, live-location stops, vCard languages and block-list pushes become detached tasks,
// live-location updates become events at the end of the outcome's. Runs inside the session
// actor's turn and never waits.

#include <string>
#include <unordered_set>
#include <vector>

#include "rt/executor.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::inbound {

// Whether the outcome holds one of these families that writes under the account.
bool directory_writes_under_account(const tessarin_proto::engine::inbound::InboundOutcome& outcome);

// Takes these families out of the outcome and starts their work; `account` is the one the
// executor read at its start. Families that write are started only under a non-empty account.
void execute_directory_families(XmppActor& actor, const rt::Executor& executor,
                                tessarin_proto::engine::inbound::InboundOutcome& outcome,
                                const std::unordered_set<std::string>& connected_rooms,
                                const std::string& account);

// What the outcome's events say about room joins and contact resources, after its messages:
// failed joins and joins that no join flow decides resolve the automatic join phase's rooms
// (a join not yet counted marks the room connected), and a resource announcing capabilities
// for the first time since it came online is queued for its client name.
void apply_join_and_capability_events(XmppActor& actor,
                                      const std::vector<tessarin_proto::events::AppEvent>& all,
                                      const std::unordered_set<std::string>& connected_rooms);

}  // namespace tessarin_session::actor::inbound
