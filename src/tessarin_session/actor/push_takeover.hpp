#pragma once

// When the stream comes online again, the session takes over the work the push helper left
// while it held the stream (and the stanzas the owner task stashed at its last detach): the raw
// stanzas not yet processed and the rooms whose archive must be caught up. Both tasks run once,
// on the session's thread, and end by themselves.

#include <string>

#include "rt/actor.hpp"
#include "rt/mpsc.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/catchup.hpp"
#include "tessarin_session/actor/messages.hpp"

namespace tessarin_session::actor {

// Feeds the account's unprocessed raw stanzas, oldest first and one at a time, through the
// session's live inbound path, and marks each batch of 50 processed once the session has
// finished with its last stanza. A failure ends the work (what was not marked is taken over
// again next time); SyncFinished(PushTakeover) is published at the end whatever happened.
rt::Task<void> run_push_raw_takeover(std::string account,
                                     rt::Recipient<messages::InjectStashedStanza> session,
                                     rt::Addr<tessarin_proto::events::EventBus> bus);

// Hands every room of the account's catch-up queue to the catch-up worker, announcing each as
// syncing; does not wait for any catch-up. A queue that cannot be read counts as empty; the rows
// stay until the worker has caught their room up.
rt::Task<void> run_push_catchup_takeover(std::string account,
                                         rt::Addr<tessarin_proto::events::EventBus> bus,
                                         rt::mpsc::UnboundedSender<CatchupWork> catchup);

}  // namespace tessarin_session::actor
