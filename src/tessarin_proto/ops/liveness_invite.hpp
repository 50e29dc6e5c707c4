#pragma once

// A received direct room invitation (XEP-0249) as a local notice in the room's chat. Part of
// tessarin_proto::ops::liveness.

#include "tessarin_core/models/message.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"

namespace tessarin_proto::ops::liveness {

// "You were invited to join <room>", with " (<reason>)" when a reason came; a quiet client
// notice from the inviter, stamped now, never sent.
tessarin_core::models::XmppMessage direct_invite_notification(
    const engine::inbound::DirectInviteRef& invite);

}  // namespace tessarin_proto::ops::liveness
