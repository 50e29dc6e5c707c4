#pragma once

// A client-to-server stream driven over a real connection: the worker task that connects
// (xmpp/connector.hpp), runs the stream negotiation (xmpp/negotiation.hpp) over the socket and
// then carries stanzas both ways with stream management, keepalive probes and IQ tracking.
//
//   auto client = xmpp::client::start(executor, config);
//   while (auto event = co_await client.events.receive()) { ... }   // Online, stanzas, ...
//   co_await client.sender.send_stanza(message);
//   auto answer = co_await client.iq.request(disco_get, 15s);
//   stream::Detached detached = co_await client.detach_quiet();    // or co_await client.close()
//
// The worker
// - reports, in order, Online (once), every stanza received (IQ answers taken by the tracker
//   and its own probe answers excepted), every stream-management acknowledgement, and
//   Disconnected when the stream ends without being asked to (the event queue then ends).
//   A Close or Detach ends the queue without Disconnected.
// - probes a silent stream: after `read_silence` without a byte from the server it sends a
//   stream-management <r/> (or, without stream management, a XEP-0199 ping to the server),
//   and ends the stream with an I/O error when nothing arrives within `response_limit`.
// - counts stanzas both ways while stream management runs, answers the server's <r/>, and
//   keeps the session in the SmCell, so that after a lost connection (or a detach) the owner
//   takes a snapshot and resumes the session on a new connection, here or in another
//   process. A resumption sends the unacknowledged stanzas again.
// - takes the owner's items once the stream is online: what is sent before waits in the queue
//   (up to its depth) and goes out then, in order; a Detach or Close queued before is carried
//   out then (or answered as the worker ends, should the negotiation fail). The negotiation
//   waits `read_silence` + `response_limit` at most for each answer of the server.
// - never authenticates on an unencrypted stream, and sends nothing secret to the log.

#include <cstddef>
#include <optional>

#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "xmpp/connector.hpp"
#include "xmpp/iq_tracker.hpp"
#include "xmpp/negotiation.hpp"
#include "xmpp/stream.hpp"

namespace xmpp::client {

struct StreamSettings {
  // Silence from the server after which the worker probes the stream.
  rt::Duration read_silence = std::chrono::seconds(30);
  // How long a probe may stay unanswered before the stream counts as dead. Also the time
  // allowed for the server's answer to a close.
  rt::Duration response_limit = std::chrono::seconds(5);
  // The depth of the event queue and of the worker's queue.
  std::size_t queue_depth = 16;
  // With stream management, ask for an acknowledgement once a burst of sent stanzas is
  // written, for an owner that waits on each stanza's acknowledgement; otherwise the server
  // acknowledges only the probes.
  bool request_acks = false;
};

struct Config {
  // The account, the credentials, the session to resume, how the server is reached
  // (`login.transport`). The worker supplies the channel bindings and the time.
  negotiation::Config login;
  // The resolver, a fixed endpoint, the TLS trust settings.
  connector::Options server;
  StreamSettings stream;
};

// A running client: what the owner drives.
struct Client {
  rt::mpsc::Receiver<stream::Event> events;
  stream::Sender sender;
  IqTracker iq;
  rt::JoinHandle<void> task;
  stream::Cells cells;

  // Detaches quietly (stream::Detach): the stream is left without being ended, so that its
  // session can be resumed elsewhere. Returns the session's snapshot and every stanza counted
  // but not handed over, those still in `events` first; the other events still queued are
  // dropped. Also after the worker has ended (a lost connection): then the snapshot of the
  // session as it was.
  rt::Task<stream::Detached> detach_quiet();
  // Ends the stream (stream::Close), dropping the events that still come, and returns once it
  // is closed (at once when the worker had already ended).
  rt::Task<void> close();
};

// Spawns the worker on `executor`. It connects at once; connection errors arrive as
// Disconnected events.
Client start(rt::Executor executor, Config config);

}  // namespace xmpp::client
