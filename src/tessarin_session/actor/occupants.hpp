#pragma once

// What a room's presences say about its occupants: the own presence recognised by nickname
// when the room does not mark it, the occupant list stored and announced per room, the real
// JIDs of members, occupant avatars, and the nicks each occupant id was seen with. The
// synchronous steps run in the session actor's turn; the writes are detached tasks.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "rt/actor.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/inbound_recipients.hpp"
#include "tessarin_session/actor/muc_runtime.hpp"

namespace tessarin_session::actor::occupants {

namespace engine = tessarin_proto::engine::inbound;

// Before the database phase: an own presence without the room's self mark ends a pending join
// (MucJoined) or reports a connected room lost (MucConnectionChanged, not connected), unless
// the outcome already says so.
void add_nick_fallback_terminal_events(const MucRuntime& muc, engine::InboundOutcome& outcome,
                                       const std::unordered_set<std::string>& connected_rooms,
                                       const std::unordered_set<std::string>& pending_rooms);

// What the executor hands the occupant work of one outcome.
struct OccupantWork {
  std::string account;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  InboundRecipients recipients;
};

// Groups the outcome's occupant presences by room, follows own nickname changes (the map and a
// MucNickChanged each), appends the terminal events of own presences recognised by nickname,
// and starts the occupant tasks: stored lists (announced for connected rooms), members and
// occupant avatars. Nothing is written under an empty account.
// `direct` receives the MucNickChanged events, published ahead of the outcome's own.
void update_occupants(MucRuntime& muc, const rt::Executor& executor, const OccupantWork& work,
                      std::vector<engine::OccupantRef> refs,
                      std::vector<tessarin_proto::events::AppEvent>& events,
                      std::vector<tessarin_proto::events::AppEvent>& direct,
                      const std::unordered_set<std::string>& connected_rooms);

// Records the sightings of occupant ids in rooms that announce stable occupant ids (the disco
// cache first, else one discovery per room and task).
rt::Task<void> persist_occupant_identifiers(std::string account,
                                            std::vector<engine::OccupantIdentifierRef> refs,
                                            InboundRecipients recipients);

}  // namespace tessarin_session::actor::occupants
