#pragma once

// One send, from a ready command to a queued stanza: the simple flow (the command through the
// send pipeline), or the caption flow, in which a media or location message with a caption goes
// first and the caption follows as a text message attached to it; in a group chat the caption
// waits (at most 10 s) for the room's reflection of the media so that it can point at the
// room's stanza id. Runs in a local task on the "xmpp-system" thread; every effect is on the
// database, the stream and the event bus.

#include <optional>
#include <string>

#include "rt/task.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/ops/send.hpp"

namespace tessarin_session::actor::send_flows {

inline constexpr std::string_view kLogTarget = "tessarin_session::actor::send_flows";

// Performs the send of `command` and ends.
rt::Task<void> run_send_flow(tessarin_core::controller::SendMessageCommand command,
                             ops::send::SendFlowCtx ctx);

// The room's stanza id of a reflection: present only for OutgoingMessageDelivered with a
// non-empty stanza id.
std::optional<std::string> reflected_stanza_id(
    const std::optional<tessarin_proto::events::SharedEvent>& event);

}  // namespace tessarin_session::actor::send_flows
