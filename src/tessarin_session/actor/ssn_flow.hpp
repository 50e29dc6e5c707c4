#pragma once

// Stanza session negotiation as the session lifecycle uses it: a new stream cancels the
// negotiations in progress. The negotiation flows come with the encryption work.

#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::ssn_flow {

void cancel_ssn_negotiations(XmppActor& actor);

}  // namespace tessarin_session::actor::ssn_flow
