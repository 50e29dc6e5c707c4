#pragma once

// The group-chat work that the session lifecycle starts and ends: the automatic join phase and
// the periodic rejoin sweep over autojoin rooms that are not joined. The group-chat flows come
// with their own work; until then there is no phase to end and no room to sweep.

#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor {

// Ends the automatic join phase of the session, when one is open.
void finish_muc_autojoin_sync(XmppActor& actor);
// One run of the rejoin sweep (every 45 s once armed).
void sweep_unjoined_autojoin_rooms(XmppActor& actor, ActorContext& ctx);

}  // namespace tessarin_session::actor
