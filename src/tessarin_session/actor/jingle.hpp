#pragma once

// The session's side of peer-to-peer file transfer (Jingle): what the session lifecycle asks of
// it. The transfers themselves come with the file transfer work; until then there is no session
// to end and no service state to drop.

#include <string_view>

#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::jingle {

// Ends every Jingle session of the connection with `reason` as the failure.
void clear_jingle_sessions(XmppActor& actor, std::string_view reason);
// Drops the file-transfer service state of the previous connection.
void drop_service(XmppActor& actor);

}  // namespace tessarin_session::actor::jingle
