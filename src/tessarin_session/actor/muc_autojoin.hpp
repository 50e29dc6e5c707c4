#pragma once

// The group-chat work that the session lifecycle starts and ends: the automatic join phase, the
// rooms found joined, and the periodic rejoin sweep over autojoin rooms that are not joined. The
// join flows themselves come with their own work; until then only inbound stanzas resolve rooms
// and there is no room to sweep.

#include <string>

#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor {

// Ends the automatic join phase of the session, when one is open: announces its end and, on a
// usable connection, asks for the archive range syncs of the connected rooms.
void finish_muc_autojoin_sync(XmppActor& actor);
// The room turned out joined: its archive catch-up starts (when asked), it is no longer awaited
// by the automatic join phase (which ends with its last room) and it is announced connected.
void mark_muc_runtime_connected(XmppActor& actor, const std::string& room, bool start_catchup);
// Hands a freshly joined room to the room archive catch-up worker, when it runs.
void spawn_room_catchup(XmppActor& actor, const std::string& room);
// One run of the rejoin sweep (every 45 s once armed).
void sweep_unjoined_autojoin_rooms(XmppActor& actor, ActorContext& ctx);

}  // namespace tessarin_session::actor
