#pragma once

// The router of the owner task: drains the inbound queue into the session actor one message
// at a time, waiting for each reply, so that the session handles live stanzas strictly in
// arrival order. Runs of consecutive presences go as one batch.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "tessarin_session/actor/messages.hpp"
#include "tessarin_session/actor/owner_stats.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor {

// The most presences routed as one batch.
inline constexpr std::size_t kPresenceRunLimit = 256;

// Runs until the queue is closed and empty, or the session's mailbox is closed (then the queue
// is dropped, so that the reader's next queueing fails).
rt::Task<void> route_inbound(rt::mpsc::Receiver<messages::InboundItem> queue, SessionLink session,
                             owner_stats::OwnerStats& stats, bool resume_attempted);

// The presences to route with `first` as one batch: those queued right behind it, up to 256,
// ending early with a room's own occupant presence; and the item that ended the run, if any.
std::pair<std::vector<xmpp::Element>, std::optional<messages::InboundItem>> take_presence_run(
    xmpp::Element first, rt::mpsc::Receiver<messages::InboundItem>& queue);

// The presence an item holds, if it holds one.
const xmpp::Element* held_presence(const messages::InboundItem& item);

}  // namespace tessarin_session::actor
