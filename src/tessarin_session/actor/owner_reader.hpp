#pragma once

// The reader of the owner task: waits on the client stream, the outbound queue and the pending
// wire-sequence waits at once, writes outbound items through the writer, keeps the
// connection's bookkeeping (fast-authentication token updates, the announced stream limits,
// the one fallback from Direct TLS to STARTTLS, inbound traffic records) and forwards every
// stream event towards the session: stanzas by the fast path first, everything else through
// the inbound queue to the router.

#include <optional>
#include <string>

#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "tessarin_session/actor/messages.hpp"
#include "tessarin_session/actor/owner_loop.hpp"
#include "xmpp/xep/0478_stream_limits.hpp"

namespace tessarin_session::actor {

// Runs until the stream or the session ends, or a Detach or Logout is taken; then reports the
// sequence numbers of the tracked stanzas it wrote last and drops `inbound`, so that the router
// ends once it has drained the queue.
rt::Task<void> run_reader(OwnerLoop& loop, rt::mpsc::Sender<messages::InboundItem> inbound);

// Forwards one stream event towards the session; false when the session or the queue is gone.
rt::Task<bool> forward_inbound(OwnerLoop& loop, rt::mpsc::Sender<messages::InboundItem>& inbound,
                               xmpp::stream::Event event);

// Takes the fast-authentication update the client holds, if any: applies it to the login
// configuration (so that a rebuilt client uses it) and stores it; a failure is logged as
// `failure` followed by the error.
rt::Task<void> persist_fast_update(OwnerLoop& loop, std::string failure);

// Stores the announced limits under "stream_max_bytes" and "stream_idle_seconds" (the decimal
// number, or the empty text); failures are ignored.
rt::Task<void> persist_stream_limits(std::optional<std::uint64_t> max_bytes,
                                     std::optional<std::uint32_t> idle_seconds);

}  // namespace tessarin_session::actor
