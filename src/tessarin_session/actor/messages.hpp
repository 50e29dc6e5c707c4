#pragma once

// The messages of the session actor (XmppActor), one header per group of the subsystem that
// specifies their handling. The connection owner task reaches the session through a
// SessionLink (session_link.hpp), so any actor that handles its messages can stand in for it.

#include "tessarin_session/actor/messages/archive.hpp"
#include "tessarin_session/actor/messages/inbound.hpp"
#include "tessarin_session/actor/messages/lifecycle.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
