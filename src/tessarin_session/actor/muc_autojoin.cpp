#include "tessarin_session/actor/muc_autojoin.hpp"

namespace tessarin_session::actor {

void finish_muc_autojoin_sync(XmppActor&) {}

void sweep_unjoined_autojoin_rooms(XmppActor&, ActorContext&) {}

}  // namespace tessarin_session::actor
