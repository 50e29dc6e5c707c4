#pragma once

// The frame of the connection owner task around the stream itself: taking io.lock against the
// push helper program (or an earlier owner of this process that is still detaching), the
// teardown of that earlier owner, and the monitor that reports how an owner task ended.
//
// Only one process may own the account's XMPP stream; the exclusive lock on io.lock decides
// which. The owner task retries the lock for 25 s, polling at 100 ms doubled up to 1 s, and
// writes the connect-intent marker before every attempt so that the helper sees that the
// application wants the stream back. Outbound items queued meanwhile are kept, in order, for
// the loop to write first.

#include <deque>
#include <optional>
#include <string_view>

#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/session_link.hpp"

namespace tessarin_session::actor {

// The held stream lock and the items taken from the outbound queue while waiting for it.
struct OwnerLock {
  tessarin_core::notify_seen::IoLock lock;
  std::deque<tessarin_proto::transport::OutboundItem> early;
};

// Takes io.lock for the owner task. Returns the lock with the early outbound buffer, or nothing
// when the task must end at once; the log lines, the PoisonConnection where one is due and the
// owner_exit signal have then been sent, tracked stanzas that will never be written have been
// reported as failed, and the outbound queue is closed.
//
// While it waits: a Stanza or Nonza joins the buffer and is followed by a new attempt at once;
// PersistSm is answered at once (there is no stream state yet); Detach, Logout or the end of
// the queue end the wait. After 25 s the first failed attempt gives up with "io.lock
// unavailable"; a lock error gives up at once. `previous_owner_tearing_down` only changes the
// holder named in the wait message.
rt::Task<std::optional<OwnerLock>> acquire_owner_io_lock(
    rt::mpsc::Receiver<tessarin_proto::transport::OutboundItem>& outbound, rt::Notify owner_exit,
    const SessionLink& session, bool previous_owner_tearing_down);

// Drops what will never be written: closes the outbound queue, so that later sends fail at
// once, and reports every tracked stanza taken early or still queued to the session as
// OutboundTransportFailed with "xmpp owner task ended before sending: " + why, so that its
// message is queued again rather than left pending. Other items need no report.
void drop_unwritten(std::deque<tessarin_proto::transport::OutboundItem>& early,
                    rt::mpsc::Receiver<tessarin_proto::transport::OutboundItem>& outbound,
                    const SessionLink& session, std::string_view why);

// Lets an earlier owner task go: queues a Detach on its sender and gives it 3 s to detach in
// order (no wait without a sender), then aborts it and drops the sender.
rt::Task<void> teardown_previous_owner(
    std::optional<tessarin_proto::transport::XmppSender> previous, rt::AbortHandle previous_task);

// Waits for the owner task to end: an exception that ended it is logged and the connection is
// marked broken (PoisonConnection, which reconnects after a back-off), an abort is logged at
// debug level, a normal end says nothing.
rt::Task<void> monitor_owner_task(rt::JoinHandle<void> owner, SessionLink session);

}  // namespace tessarin_session::actor
