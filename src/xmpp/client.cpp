/*
 * Runs a client stream as one worker task plus two helpers, a reader that queues raw chunks and an
 * outbound loop that carries out the owner's items. The worker connects, feeds parsed events to
 * the negotiator until it reports the stream online, then routes elements to stream management,
 * the IQ tracker or the event queue. The first reason to stop, recorded in `stop_`, decides how
 * finish() winds up: a closing tag, a detach reply, a Disconnected event or silence. start() wires
 * the queues and the shared cells, which outlive the worker so that a session can still be
 * snapshotted. The Client calls keep draining events while they wait, since a full event queue
 * would block the worker.
 */
#include "xmpp/client.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "rt/notify.hpp"
#include "rt/race.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "xmpp/negotiation_elements.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/parser.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/transport.hpp"
#include "xmpp/xep/0198_stream_management.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace xmpp::client {

namespace {

using stream::Error;
using stream::Progress;

constexpr std::string_view kClientLogTarget = "xmpp::client";
constexpr std::string_view kNegotiationTarget = base::log::kStreamNegotiationTarget;
// Chunks read ahead of the worker.
constexpr std::size_t kReadAhead = 4;
// One read takes at most 16 KiB, so four queued chunks hold up to 64 KiB; beyond that the reader
// waits in send() and leaves the rest to the transport.
constexpr std::size_t kReadSize = 16 * 1024;

// What the reader task hands over: bytes as they came, or why no more will come.
struct ReadEnd {
  std::string reason;
};
using Chunk = std::variant<std::string, ReadEnd>;

struct TimedOut {};
// Says that `wake_` fired. It carries no reason, so the loops look at `stop_` again after it.
struct Woken {};
using Input = std::variant<Chunk, TimedOut, Woken>;

Error io_error(std::string text) {
  return Error{Error::Kind::Io, "", std::move(text)};
}

// GCC 12 destroys an aggregate temporary of a co_await expression twice: aggregates (events,
// queue items) are made in a statement of their own before they are awaited on.

// "<name xmlns='ns'/>", for the log: names only, never content (credentials, tokens).
std::string describe(const Element& e) {
  return fmt::format("<{} xmlns='{}'/>", e.name(), e.ns());
}

// Goes through milliseconds so that fractions survive: 1500 ms gives "1.5s".
std::string seconds(rt::Duration d) {
  return fmt::format("{}s",
                     std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
}

// Copies what each read returns into the queue until the connection ends or the receiver is
// dropped. The end is queued as the last item, behind the data, so the worker handles all bytes
// read before it learns of the end.
rt::Task<void> read_loop(Transport& transport, rt::mpsc::Sender<Chunk> out) {
  std::string buffer(kReadSize, '\0');
  for (;;) {
    auto count = co_await transport.read_some(buffer);
    // A read error and a read of zero bytes both end the loop; zero bytes mean that the peer
    // closed the connection.
    if (!count || *count == 0) {
      Chunk end = ReadEnd{count ? "connection closed by the server" : count.error().to_string()};
      (void)co_await out.send(std::move(end));
      co_return;
    }
    // Just the first `*count` bytes are from this read; the rest of the buffer is left over from
    // earlier ones.
    auto queued = co_await out.send(std::string(buffer.data(), *count));
    if (!queued) co_return;
  }
}

// Must be owned by a shared_ptr: the helper tasks and the channel-binding callback get their hold
// on it through shared_from_this() and weak_from_this().
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(rt::Executor executor, Config config, rt::mpsc::Sender<stream::Event> events,
         rt::mpsc::Receiver<stream::Outbound> outbound, IqTracker::Inbox iq, stream::Cells cells)
      : executor_(std::move(executor)),
        config_(std::move(config)),
        events_(std::move(events)),
        outbound_(std::move(outbound)),
        iq_(std::move(iq)),
        cells_(std::move(cells)),
        domain_(config_.login.jid.domain()) {}

  static rt::Task<void> run(std::shared_ptr<Worker> self) {
    // However the worker ends (also when its task is aborted), its helper tasks end with it.
    struct Helpers {
      Worker& worker;
      // The helper tasks hold the worker by shared_ptr while the worker holds their handles, so a
      // helper left running would keep the worker and its connection alive.
      ~Helpers() { worker.helpers_.abort_all(); }
    } helpers{*self};
    co_await self->main();
  }

 private:
  // Why the worker stops. Failed reports a Disconnected event, Close ends the stream and its
  // session, Detach hands out the session and leaves the stream unended, and Abandon, when a queue
  // to the owner is gone, reports nothing.
  enum class Stop : std::uint8_t { None, Failed, Close, Detach, Abandon };

  // Each path leads to finish(), also a failed connect, because an owner's Close or Detach and the
  // Disconnected event are answered there.
  rt::Task<void> main() {
    auto connected = co_await connect();
    if (!connected) {
      fail(io_error(connected.error().to_string()));
    } else {
      co_await negotiate();
      if (online_) co_await stream_loop();
    }
    co_await finish();
  }

  // ---- Connection ----

  rt::Task<base::Result<void>> connect() {
    auto context = tls::Context::create(config_.server.tls);
    if (!context) co_return context.error();
    tls_.emplace(std::move(*context));
    base::log::debug(
        kClientLogTarget, "connecting to {} ({})", domain_,
        config_.login.transport == connector::Mode::DirectTls ? "Direct TLS" : "STARTTLS");
    auto transport =
        co_await connector::connect(domain_, config_.login.transport, config_.server, *tls_);
    if (!transport) co_return transport.error();
    transport_.emplace(std::move(*transport));
    // The negotiation's deadline counts from `last_read_`, so the time spent connecting must not
    // be charged to it.
    last_read_ = rt::now();
    start_reader();
    co_return base::ok();
  }

  // Each reader gets a channel of its own, so chunks of an earlier reader cannot mix with those of
  // the new one.
  void start_reader() {
    auto [sender, receiver] = rt::mpsc::channel<Chunk>(kReadAhead);
    chunks_.emplace(std::move(receiver));
    reader_ = helpers_.spawn(executor_, reader(shared_from_this(), std::move(sender)));
  }

  static rt::Task<void> reader(std::shared_ptr<Worker> self, rt::mpsc::Sender<Chunk> out) {
    co_await read_loop(*self->transport_, std::move(out));
  }

  // Waits for the task to be gone before returning, because the callers go on to use the transport
  // for a TLS handshake or to close it. Dropping `chunks_` discards whatever was read but not yet
  // handled.
  rt::Task<void> stop_reader() {
    if (!reader_) co_return;
    reader_->abort();
    co_await reader_->join();
    reader_.reset();
    chunks_.reset();
  }

  // ---- Input ----

  // The next chunk, or why the wait ended first: the deadline passed, or a stop was asked for.
  rt::Task<Input> next_input(rt::Instant deadline) {
    // The outer optional is filled once the receive completes; the inner one is empty when the
    // channel has ended without a chunk.
    std::optional<std::optional<Chunk>> received;
    auto receive = rt::keep(chunks_->receive(), received);
    // The index follows the order of the arguments: 0 for a chunk, 1 for the deadline, 2 for a
    // wake-up.
    std::size_t first =
        co_await rt::first_of(std::move(receive), rt::sleep_until(deadline), wake_.notified());
    if (first == 1) co_return TimedOut{};
    if (first == 2) co_return Woken{};
    std::optional<Chunk> chunk = std::move(*received);
    if (!chunk) co_return Chunk(ReadEnd{"connection closed"});
    // Only real bytes count as a sign of life; the reader's end notice must not push the deadline
    // back.
    if (std::holds_alternative<std::string>(*chunk)) last_read_ = rt::now();
    co_return std::move(*chunk);
  }

  // ---- Output ----

  // Writes bytes; the writers (the worker and its outbound task) take turns. A failed or
  // stuck write ends the stream.
  rt::Task<base::Result<void>> write(std::string bytes) {
    // Held until this coroutine returns, so the bytes of one call cannot be interleaved with those
    // of another that starts while this write is suspended.
    rt::Semaphore::Permit turn = co_await write_turn_.acquire();
    auto written = co_await rt::timeout(transport_->write(bytes), config_.stream.read_silence);
    base::Result<void> outcome = base::ok();
    // An empty result is the timeout; a present one carries the outcome of the write itself.
    if (!written) {
      outcome = base::fail("write timed out");
    } else if (!*written) {
      outcome = written->error();
    }
    // The failure is recorded here, which is why many callers discard the returned result and rely
    // on `stop_`.
    if (!outcome) fail(io_error(outcome.error().to_string()));
    co_return outcome;
  }

  // ---- Negotiation ----

  rt::Task<void> negotiate() {
    // Works on a copy, since the time and the callback are filled in for this negotiation and the
    // copy is then given away.
    negotiation::Config login = config_.login;
    login.now = std::chrono::system_clock::now();
    login.channel_binding =
        [self = weak_from_this()](sasl::ChannelBinding type) -> std::optional<std::string> {
      auto worker = self.lock();
      if (!worker || !worker->transport_) return std::nullopt;
      switch (type) {
        case sasl::ChannelBinding::TlsExporter:
          return worker->transport_->tls_exporter();
        case sasl::ChannelBinding::TlsServerEndPoint:
          return worker->transport_->tls_server_end_point();
        case sasl::ChannelBinding::TlsUnique:
          break;
      }
      return std::nullopt;
    };
    negotiator_.emplace(std::move(login));
    co_await execute(negotiator_->start());

    while (stop_ == Stop::None && !online_) {
      // Recomputed for each wait, so any bytes from the server extend it. With the default
      // settings a last byte at second 10 puts the deadline at 10 + 30 + 5, second 45.
      rt::Instant deadline = last_read_ + patience();
      Input input = co_await next_input(deadline);
      if (std::holds_alternative<TimedOut>(input)) {
        fail(io_error("the server did not answer within " + seconds(patience())));
      } else if (auto* chunk = std::get_if<Chunk>(&input)) {
        co_await on_chunk(std::move(*chunk));
      }
    }
  }

  // How long the negotiation waits for each answer of the server (it cannot probe yet).
  rt::Duration patience() const {
    return config_.stream.read_silence + config_.stream.response_limit;
  }

  // Feeds a chunk to the parser, and its events to the negotiation or, once online, to the
  // stream.
  rt::Task<void> on_chunk(Chunk chunk) {
    if (auto* end = std::get_if<ReadEnd>(&chunk)) {
      fail(io_error(end->reason));
      co_return;
    }
    std::vector<StreamEvent> events = parser_.feed(std::get<std::string>(chunk));
    for (StreamEvent& event : events) {
      // An event may have ended the stream; those parsed after it from the same chunk are dropped.
      if (stop_ != Stop::None) co_return;
      // Checked for each event, not once per chunk: the element that completes the negotiation and
      // the first stanzas can arrive together, and the latter must go to the stream.
      if (online_) {
        co_await on_stream_event(std::move(event));
        continue;
      }
      if (auto* received = std::get_if<ElementReceived>(&event)) {
        base::log::debug(kNegotiationTarget, "received {}", describe(received->element));
      }
      // Cleared before each event so that the check below sees only a restart caused by this one.
      restarted_ = false;
      co_await execute(negotiator_->handle(std::move(event)));
      // What followed in this chunk belonged to the stream before the restart; servers send
      // nothing there, and it cannot be parsed anew.
      if (restarted_) co_return;
    }
  }

  rt::Task<void> execute(std::vector<negotiation::Action> actions) {
    for (negotiation::Action& action : actions) {
      // An action may fail the stream, and the ones after it assume that it succeeded.
      if (stop_ != Stop::None) co_return;
      if (auto* text = std::get_if<negotiation::SendText>(&action)) {
        (void)co_await write(std::move(text->text));
      } else if (auto* element = std::get_if<negotiation::SendElement>(&action)) {
        base::log::debug(kNegotiationTarget, "sending {}", describe(element->element));
        (void)co_await write(element->xml());
      } else if (std::holds_alternative<negotiation::StartTls>(action)) {
        co_await start_tls();
      } else if (std::holds_alternative<negotiation::RestartStream>(action)) {
        // A restarted stream begins with a new header, a new XML document to the parser, so its
        // old state has to go. The flag tells on_chunk() to leave the rest of the chunk alone.
        parser_.reset();
        restarted_ = true;
      } else if (auto* online = std::get_if<negotiation::Online>(&action)) {
        co_await go_online(std::move(*online));
      } else if (auto* failed = std::get_if<negotiation::Failed>(&action)) {
        // A failed negotiation can still change the fast-authentication credentials; they are
        // stored before the failure is recorded, so the owner finds them when Disconnected
        // arrives.
        if (failed->fast_update) cells_.fast->set(failed->fast_update);
        fail(Error::from(*failed));
      }
    }
  }

  rt::Task<void> start_tls() {
    // The reader would otherwise take the server's handshake bytes as stream data. Its queue goes
    // too, so nothing queued before the handshake is read as part of the encrypted stream.
    co_await stop_reader();
    auto secured = co_await rt::timeout(transport_->start_tls(*tls_, domain_), patience());
    // An empty result means the handshake timed out, a present one without success carries the TLS
    // error.
    if (!secured || !*secured) {
      fail(io_error(secured ? secured->error().to_string()
                            : "TLS handshake with " + domain_ + " timed out"));
      co_return;
    }
    start_reader();
    co_await execute(negotiator_->on_tls_established());
  }

  // Fills the cells and the tracker first, then delivers Online, then the early stanzas, and
  // starts the outbound loop last. An owner that receives Online thus finds the cells already set,
  // and none of its queued items is written before that.
  rt::Task<void> go_online(negotiation::Online online) {
    online_ = true;
    if (online.fast_update) cells_.fast->set(std::move(online.fast_update));
    cells_.auth->set(online.negotiation);
    // Read before the session moves into the cell on the next line.
    std::optional<std::string> sm_id = online.sm ? online.sm->id() : std::nullopt;
    cells_.sm->start(std::move(online.sm));
    iq_.set_account(online.bound_jid);
    if (online.resume_failure) {
      base::log::debug(kNegotiationTarget,
                       "stream management resumption refused (<sm:failed/> {}); bound anew",
                       online.resume_failure->condition);
    }
    base::log::info(kClientLogTarget, "online as {} (resumed={})", online.bound_jid.str(),
                    online.resumed);

    std::vector<Element> early = std::move(online.stanzas);
    stream::Event event = stream::Online{std::move(online.bound_jid),
                                         online.resumed,
                                         online.resume_attempted,
                                         std::move(online.features),
                                         std::move(sm_id),
                                         online.h,
                                         std::move(online.negotiation),
                                         std::move(online.resume_failure)};
    co_await deliver(std::move(event));
    // Already counted by the negotiation.
    for (Element& stanza : early) co_await on_stanza(std::move(stanza));
    outbound_task_ = helpers_.spawn(executor_, outbound_loop(shared_from_this()));
  }

  // ---- The running stream ----

  rt::Task<void> stream_loop() {
    while (stop_ == Stop::None) {
      // Looked at before each wait, so an owner that dropped its event queue is noticed even when
      // no event is due for delivery.
      if (events_.is_closed()) {
        request_stop(Stop::Abandon);
        break;
      }
      // With the default settings and a last byte at second 0, the probe goes out at second 30 and
      // the stream fails at second 35 if nothing has come by then.
      rt::Instant deadline = probe_sent_ ? *probe_sent_ + config_.stream.response_limit
                                         : last_read_ + config_.stream.read_silence;
      Input input = co_await next_input(deadline);
      if (auto* chunk = std::get_if<Chunk>(&input)) {
        // Whatever arrives answers the probe, not just the reply to it: any traffic shows that the
        // connection works.
        probe_sent_.reset();
        co_await on_chunk(std::move(*chunk));
      } else if (std::holds_alternative<TimedOut>(input) && rt::now() >= deadline) {
        if (probe_sent_) {
          fail(io_error("no answer to the keepalive probe within " +
                        seconds(config_.stream.response_limit)));
        } else {
          co_await send_probe();
        }
      }
    }
  }

  // Asks the server for a sign of life: an acknowledgement request, or a ping.
  rt::Task<void> send_probe() {
    probe_sent_ = rt::now();
    if (cells_.sm->active()) {
      (void)co_await write(stream_xml(xep::stream_management::request()));
      co_return;
    }
    // Remembered so that on_stanza() can swallow the answer, which the owner did not ask for.
    probe_id_ = "probe-" + stream::new_id();
    auto domain = Jid::parse(domain_);
    (void)co_await write(stream_xml(xep::ping::make_ping(*probe_id_, *domain)));
  }

  rt::Task<void> on_stream_event(StreamEvent event) {
    if (auto* received = std::get_if<ElementReceived>(&event)) {
      co_await on_element(std::move(received->element));
    } else if (std::holds_alternative<StreamClosed>(event)) {
      // The session ends with the stream.
      cells_.sm->clear();
      (void)co_await write(std::string(negotiation::kStreamClose));
      fail(Error{Error::Kind::Disconnected, "", "the server closed the stream"});
    } else if (auto* failed = std::get_if<StreamFailed>(&event)) {
      co_await end_with_stream_error(failed->condition, failed->reason);
    } else {
      co_await end_with_stream_error(StreamErrorCondition::InvalidXml, "second stream header");
    }
  }

  rt::Task<void> end_with_stream_error(StreamErrorCondition condition, std::string reason) {
    // The session is dropped before the write, so a stream ended by a protocol error is not
    // offered for resumption even if the connection breaks meanwhile.
    cells_.sm->clear();
    StreamError error;
    error.condition = condition;
    (void)co_await write(stream_xml(error.to_element()) + std::string(negotiation::kStreamClose));
    // If the write above failed, its I/O error is already recorded and this one is ignored,
    // because fail() keeps the first.
    fail(Error{Error::Kind::Protocol, std::string(condition_name(condition)), std::move(reason)});
  }

  rt::Task<void> on_element(Element e) {
    if (stanza_kind(e)) {
      // Counted before it is delivered: delivery can wait for room in the queue, and a snapshot
      // taken meanwhile must already include this stanza.
      cells_.sm->with_session([](sm::Session& s) {
        s.count_received();
        return true;
      });
      co_await on_stanza(std::move(e));
    } else if (e.ns() == xep::stream_management::kNs) {
      co_await on_sm(e);
    } else if (e.is("error", ns::kStream)) {
      cells_.sm->clear();
      auto error = StreamError::parse(e);
      Error ended{Error::Kind::Disconnected, "", ""};
      if (error) {
        ended.condition = condition_name(error->condition);
        if (!error->texts.empty()) ended.text = error->texts.begin()->second;
      } else {
        ended.text = error.error().to_string();
      }
      fail(std::move(ended));
    } else {
      base::log::debug(kClientLogTarget, "ignoring {}", describe(e));
    }
  }

  rt::Task<void> on_stanza(Element stanza) {
    if (stanza_kind(stanza) == StanzaKind::Iq) {
      // The id is matched whatever the IQ's type, so an error reply to the ping is swallowed just
      // like a result.
      if (probe_id_ && stanza.attr("id") == *probe_id_) {
        probe_id_.reset();
        co_return;
      }
      if (iq_.offer(stanza)) co_return;
    }
    stream::Event event = stream::StanzaReceived{std::move(stanza)};
    co_await deliver(std::move(event));
  }

  rt::Task<void> on_sm(const Element& e) {
    // The result has two layers: empty when no session is active, otherwise either a stream error
    // or what the session wants done, namely a reply to write, an acknowledgement to report, or
    // both.
    auto handled = cells_.sm->with_session([&](sm::Session& s) { return s.handle(e); });
    if (!handled) {
      base::log::debug(kClientLogTarget, "ignoring {} without stream management", describe(e));
      co_return;
    }
    if (!*handled) {
      StreamError& error = handled->error();
      cells_.sm->clear();
      std::string text = error.texts.empty() ? "" : error.texts.begin()->second;
      (void)co_await write(stream_xml(error.to_element()) + std::string(negotiation::kStreamClose));
      fail(Error{Error::Kind::Protocol, std::string(condition_name(error.condition)),
                 text.empty() ? "invalid stream-management acknowledgement" : text});
      co_return;
    }
    if ((*handled)->reply) (void)co_await write(stream_xml(*(*handled)->reply));
    if (auto& acknowledged = (*handled)->acknowledged) {
      for (const sm::UnackedStanza& stanza : acknowledged->stanzas) {
        auto it = awaiting_ack_.find(stanza.seq);
        // Stanzas sent without a progress watcher were not entered in the map.
        if (it == awaiting_ack_.end()) continue;
        it->second->send(Progress{Progress::State::Acked, stanza.seq, ""});
        awaiting_ack_.erase(it);
      }
      stream::Event event = stream::SmAck{acknowledged->h};
      co_await deliver(std::move(event));
    }
  }

  // Waits while the event queue is full, which also pauses the handling of input; a failed send
  // means that the owner dropped its receiver.
  rt::Task<void> deliver(stream::Event event) {
    auto delivered = co_await events_.send(std::move(event));
    if (!delivered) request_stop(Stop::Abandon);
  }

  // ---- The owner's items ----

  static rt::Task<void> outbound_loop(std::shared_ptr<Worker> self) {
    while (self->stop_ == Stop::None) {
      std::optional<stream::Outbound> item = co_await self->outbound_.receive();
      // The queue has ended, so no further item can come, not even a Close.
      if (!item) {
        self->request_stop(Stop::Abandon);
        co_return;
      }
      co_await self->carry_out(std::move(*item));
      // What is already queued goes out first, so that one request covers a whole burst.
      while (self->stop_ == Stop::None) {
        std::optional<stream::Outbound> more = self->outbound_.try_receive();
        if (!more) break;
        co_await self->carry_out(std::move(*more));
      }
      co_await self->request_pending_ack();
    }
  }

  rt::Task<void> carry_out(stream::Outbound item) {
    if (auto* stanza = std::get_if<stream::SendStanza>(&item)) {
      co_await send_stanza(std::move(*stanza));
    } else if (auto* nonza = std::get_if<stream::SendNonza>(&item)) {
      (void)co_await write(stream_xml(nonza->element));
    } else if (auto* detach = std::get_if<stream::Detach>(&item)) {
      // Stored before the stop is requested, since finish() dereferences it for a Detach; the same
      // goes for `close_done_` below.
      detach_reply_.emplace(std::move(detach->reply));
      request_stop(Stop::Detach);
    } else if (auto* close = std::get_if<stream::Close>(&item)) {
      close_done_.emplace(std::move(close->done));
      request_stop(Stop::Close);
    }
  }

  // A tracked stanza waits for the server's acknowledgement, which the server sends only when
  // asked: ask once the burst it belongs to is written, instead of at the next keepalive.
  rt::Task<void> request_pending_ack() {
    if (!ack_wanted_ || !config_.stream.request_acks || stop_ != Stop::None) co_return;
    // Cleared before the write, so that a stanza tracked later sets it again and gets a request of
    // its own.
    ack_wanted_ = false;
    if (!cells_.sm->active()) co_return;
    (void)co_await write(stream_xml(xep::stream_management::request()));
  }

  rt::Task<void> send_stanza(stream::SendStanza item) {
    std::string xml = stream_xml(item.stanza);
    // With stream management the stanza is counted before it is written: whatever happens to
    // the connection, it stays in the session's unacknowledged queue until acknowledged.
    std::optional<std::uint32_t> seq =
        cells_.sm->with_session([&](sm::Session& s) { return s.record_sent(xml); });
    // Shared with `awaiting_ack_`: on_sm() may erase the map's entry while the write below is
    // suspended, and this coroutine still uses the sender afterwards.
    std::shared_ptr<rt::watch::Sender<Progress>> progress;
    if (item.progress) {
      progress = std::make_shared<rt::watch::Sender<Progress>>(std::move(*item.progress));
      if (seq) {
        // Entered before the write, because the acknowledgement can be handled before the write
        // returns here.
        awaiting_ack_.emplace(*seq, progress);
        ack_wanted_ = true;
      }
    }
    auto written = co_await write(std::move(xml));
    if (!progress) co_return;
    // Failed is reported only for a stanza without a sequence number. One that was counted stays
    // in the session's queue after a failed write and can go out with a resumption, so it moves on
    // to Sent.
    if (!written && !seq) {
      progress->send(Progress{Progress::State::Failed, std::nullopt, written.error().to_string()});
    } else if (progress->borrow()->state == Progress::State::Queued) {
      // (An acknowledgement may have come in while the write completed.)
      progress->send(Progress{Progress::State::Sent, seq, ""});
    }
  }

  // The first reason wins and later ones are ignored. The wake-up ends a wait in next_input(),
  // which could otherwise last until its deadline.
  void request_stop(Stop stop) {
    if (stop_ != Stop::None) return;
    stop_ = stop;
    wake_.notify_one();
  }

  // Sets `failure_` before the stop, so that it holds a value whenever `stop_` is Failed; finish()
  // relies on this.
  void fail(Error error) {
    if (stop_ != Stop::None) return;
    failure_ = std::move(error);
    request_stop(Stop::Failed);
  }

  // ---- The end ----

  rt::Task<void> finish() {
    if (outbound_task_) {
      // Ended and joined first, so that no further item is carried out and no stanza is written
      // behind the closing tag.
      outbound_task_->abort();
      co_await outbound_task_->join();
    }
    if (stop_ == Stop::Close) co_await close_stream();
    // The connection goes before the owner hears of the end, so that a resumption elsewhere
    // does not meet it.
    co_await stop_reader();
    if (transport_) transport_->close();
    iq_.stream_ended();
    // Drops these references to the progress senders: no acknowledgement can arrive on this
    // connection any more.
    awaiting_ack_.clear();
    switch (stop_) {
      case Stop::Close:
        // A closed stream has no session to resume, unlike a detached or failed one, whose session
        // stays in the cell.
        cells_.sm->clear();
        close_done_->send(true);
        break;
      case Stop::Detach:
        base::log::debug(kClientLogTarget, "detached from the stream to {}", domain_);
        // The stanza list is left empty here; Client::detach_quiet() fills it from the event
        // queue.
        detach_reply_->send(stream::Detached{cells_.sm->snapshot(), {}});
        break;
      case Stop::Failed: {
        base::log::info(kClientLogTarget, "stream to {} ended: {}", domain_, failure_->message());
        stream::Event event = stream::Disconnected{std::move(*failure_)};
        (void)co_await events_.send(std::move(event));
        break;
      }
      case Stop::None:
      case Stop::Abandon:
        break;
    }
  }

  // Sends the stream's end and waits a while for the server's, ignoring what else comes.
  rt::Task<void> close_stream() {
    // There may be nothing to close, as after a failed connect, or nothing to read the answer from
    // once the reader has been stopped.
    if (!transport_ || !chunks_) co_return;
    auto written = co_await write(std::string(negotiation::kStreamClose));
    if (!written) co_return;
    rt::Instant deadline = rt::now() + config_.stream.response_limit;
    while (rt::now() < deadline) {
      Input input = co_await next_input(deadline);
      auto* chunk = std::get_if<Chunk>(&input);
      // Also reached through the wake-up left over from the request to close; the loop condition
      // ends the wait once the deadline has passed.
      if (!chunk) continue;
      if (std::holds_alternative<ReadEnd>(*chunk)) co_return;
      for (StreamEvent& event : parser_.feed(std::get<std::string>(*chunk))) {
        // Anything but an element, be it the server's closing tag or a parse failure, means that
        // nothing more is worth waiting for.
        if (!std::holds_alternative<ElementReceived>(event)) co_return;
      }
    }
  }

  rt::Executor executor_;
  Config config_;
  rt::mpsc::Sender<stream::Event> events_;
  rt::mpsc::Receiver<stream::Outbound> outbound_;
  // A tracked stanza was written since the last acknowledgement request.
  bool ack_wanted_ = false;
  IqTracker::Inbox iq_;
  stream::Cells cells_;
  // Initialised from `config_`, so it must stay declared below it: members are initialised in
  // declaration order.
  std::string domain_;

  std::optional<tls::Context> tls_;
  std::optional<Transport> transport_;
  StreamParser parser_;
  std::optional<negotiation::Negotiator> negotiator_;
  // Set once and not cleared; it switches on_chunk() from the negotiator to the running stream.
  bool online_ = false;
  bool restarted_ = false;

  rt::TaskSet helpers_;
  std::optional<rt::JoinHandle<void>> reader_;
  std::optional<rt::mpsc::Receiver<Chunk>> chunks_;
  std::optional<rt::JoinHandle<void>> outbound_task_;
  // A single permit makes it a lock that can be held while a write is suspended.
  rt::Semaphore write_turn_{1};
  rt::Notify wake_;

  rt::Instant last_read_ = rt::now();
  // Set while a probe is unanswered; it selects which of the two deadlines stream_loop() uses.
  std::optional<rt::Instant> probe_sent_;
  // Kept apart from `probe_sent_`, which any traffic clears: the ping's answer may come later and
  // must still be recognised.
  std::optional<std::string> probe_id_;
  // Tracked stanzas counted by stream management, by sequence number, until acknowledged.
  std::map<std::uint32_t, std::shared_ptr<rt::watch::Sender<Progress>>> awaiting_ack_;

  Stop stop_ = Stop::None;
  std::optional<Error> failure_;
  std::optional<rt::oneshot::Sender<stream::Detached>> detach_reply_;
  std::optional<rt::oneshot::Sender<bool>> close_done_;
};

// Receives events until the queue ends, keeping the stanzas when asked to.
rt::Task<void> drain(rt::mpsc::Receiver<stream::Event>& events, std::vector<Element>* stanzas) {
  while (std::optional<stream::Event> event = co_await events.receive()) {
    auto* received = std::get_if<stream::StanzaReceived>(&*event);
    if (received && stanzas) stanzas->push_back(std::move(received->stanza));
  }
}

}  // namespace

rt::Task<stream::Detached> Client::detach_quiet() {
  std::vector<Element> stanzas;
  // The worker may be waiting for room in the event queue: keep taking events meanwhile.
  std::optional<base::Result<stream::Detached>> outcome;
  auto detach = rt::keep(sender.detach(), outcome);
  // Index 0 means that the detach call finished; index 1 means that the event queue ended first,
  // which happens when the worker goes.
  std::size_t first = co_await rt::first_of(std::move(detach), drain(events, &stanzas));
  // Takes what was still queued when the race ended, after the stanzas that drain() has already
  // kept, so the order of arrival holds.
  while (std::optional<stream::Event> event = events.try_receive()) {
    if (auto* received = std::get_if<stream::StanzaReceived>(&*event)) {
      stanzas.push_back(std::move(received->stanza));
    }
  }
  stream::Detached detached;
  if (first == 0 && *outcome) {
    detached = std::move(**outcome);
  } else {
    // The worker had already ended: the session as it was left.
    detached.snapshot = cells.sm->snapshot();
  }
  // Stanzas taken from the queue come first, followed by those that the worker's reply carries.
  stanzas.insert(stanzas.end(), std::make_move_iterator(detached.stanzas.begin()),
                 std::make_move_iterator(detached.stanzas.end()));
  detached.stanzas = std::move(stanzas);
  co_return detached;
}

rt::Task<void> Client::close() {
  std::optional<base::Result<void>> closed;
  auto close = rt::keep(sender.close(), closed);
  // Either outcome will do: the worker's answer, or the end of the event queue when the worker is
  // gone. Nothing is kept, hence the null list.
  co_await rt::first_of(std::move(close), drain(events, nullptr));
}

Client start(rt::Executor executor, Config config) {
  // Read now, because `config` is moved into the worker further down.
  std::size_t depth = config.stream.queue_depth;
  auto [event_sender, event_receiver] = rt::mpsc::channel<stream::Event>(depth);
  auto [outbound_sender, outbound_receiver] = rt::mpsc::channel<stream::Outbound>(depth);
  stream::Sender sender(std::move(outbound_sender));
  IqTracker iq(sender);
  // Worker and Client get copies of the same pointers, so the owner sees what the worker stores
  // and can still read it after the worker has ended.
  stream::Cells cells{
      std::make_shared<stream::SmCell>(config.login.resume),
      std::make_shared<stream::Cell<std::optional<xep::fast::CredentialUpdate>>>(),
      std::make_shared<stream::Cell<std::optional<AuthNegotiation>>>(),
  };
  auto worker = std::make_shared<Worker>(executor, std::move(config), std::move(event_sender),
                                         std::move(outbound_receiver), iq.inbox(), cells);
  rt::JoinHandle<void> task = rt::spawn(executor, Worker::run(std::move(worker)));
  return Client{std::move(event_receiver), std::move(sender), std::move(iq), std::move(task),
                std::move(cells)};
}

}  // namespace xmpp::client
