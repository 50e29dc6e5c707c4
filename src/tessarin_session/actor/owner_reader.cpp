/*
 * Runs the reading side of the owner task as a loop of turns. A turn first writes an item left in
 * loop.early; otherwise next_source takes one thing from the stream, the outbound queue or the
 * finished wire-sequence waits, and the turn hands it to on_event, write_item or report_wire_seq.
 * The waits run as detached tasks that answer through the reader's own channel, and pending_waits
 * counts those not yet reported. loop.flags records a detach, a logout, a lost stream and the use
 * of the single STARTTLS fallback. After a Stop, run_reader drains the outstanding waits before it
 * returns.
 */
#include "tessarin_session/actor/owner_reader.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "base/log.hpp"
#include "rt/oneshot.hpp"
#include "rt/race.hpp"
#include "rt/task.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_session/actor/detach_stash.hpp"
#include "tessarin_session/actor/owner_setup.hpp"
#include "tessarin_session/actor/owner_writer.hpp"

namespace tessarin_session::actor {

namespace {

using owner_stats::ReaderStep;
using tessarin_proto::transport::OutboundItem;
using xmpp::stream::Event;

// An announced idle window this short is tighter than the client's own keepalive.
constexpr std::uint32_t kIdleWarningSeconds = 59;

constexpr const char* kPersistUpdateFailed =
    "xmpp owner task: persist authentication update failed: ";

enum class Source { Stream, WireSeq, Outbound };

std::string_view trace_label(const Event& event) {
  if (std::holds_alternative<xmpp::stream::Online>(event)) return "Online";
  if (std::holds_alternative<xmpp::stream::Disconnected>(event)) return "Disconnected";
  if (std::holds_alternative<xmpp::stream::SmAck>(event)) return "SmAck";
  return "Stanza";
}

template <class T>
std::string optional_number(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// The reader's private state across turns.
struct ReaderState {
  rt::mpsc::UnboundedSender<WireSeqResolved> resolved_tx;
  rt::mpsc::Receiver<WireSeqResolved> resolved_rx;
  // Waits spawned but not yet reported. It goes up in on_writer_outcome and down once per result
  // received; next_source and the final drain in run_reader both rely on it.
  std::size_t pending_waits = 0;
  std::mt19937 random{std::random_device{}()};
};

// What the reader took: an event of the stream or its end (nothing), a resolved wire-sequence
// wait, an outbound item or the queue's end (nothing).
struct FromStream {
  std::optional<Event> event;
};
struct FromOutbound {
  std::optional<OutboundItem> item;
};
using Taken = std::variant<FromStream, WireSeqResolved, FromOutbound>;

// Takes from the first source, in a random order so that none is starved, that has something
// or has ended; waits (taking nothing) while none has.
rt::Task<Taken> next_source(OwnerLoop& loop, ReaderState& reader) {
  // Looked up afresh on each call, because a fallback replaces loop.client between turns and its
  // event channel with it.
  auto& events = loop.client.events;
  auto& outbound = *loop.outbound;
  for (;;) {
    std::array<Source, 3> order{Source::Stream, Source::WireSeq, Source::Outbound};
    std::shuffle(order.begin(), order.end(), reader.random);
    for (Source source : order) {
      switch (source) {
        case Source::Stream:
          // Asked before is_ended, so that an event still queued is handed out ahead of the end.
          // The outbound queue is treated the same way.
          if (auto event = events.try_receive()) co_return FromStream{std::move(event)};
          if (events.is_ended()) co_return FromStream{};
          break;
        case Source::Outbound:
          if (auto item = outbound.try_receive()) co_return FromOutbound{std::move(item)};
          if (outbound.is_ended()) co_return FromOutbound{};
          break;
        case Source::WireSeq:
          // No check for an end here: the reader keeps a sender of its own while turns run, so
          // this channel stays open.
          if (auto resolved = reader.resolved_rx.try_receive()) co_return std::move(*resolved);
          break;
      }
    }
    // With no wait outstanding nothing can arrive on the resolved channel, so only the other two
    // are watched. Waking up takes nothing; the loop then polls all sources again in a new order.
    if (reader.pending_waits > 0) {
      co_await rt::first_of(events.ready(), outbound.ready(), reader.resolved_rx.ready());
    } else {
      co_await rt::first_of(events.ready(), outbound.ready());
    }
  }
}

rt::Task<void> take_stream_limits(OwnerLoop& loop, const xmpp::stream::Online& online) {
  const auto& limits = online.features.limits;
  std::optional<std::uint64_t> max_bytes = limits.max_bytes;
  // An announced zero counts as no limit. An idle_seconds of 0, for example, is logged as None,
  // stored as the empty text and causes no warning.
  if (max_bytes == 0u) max_bytes.reset();
  std::optional<std::uint32_t> idle = limits.idle_seconds;
  if (idle == 0u) idle.reset();
  loop.server_max = max_bytes;
  base::log::info(kLogTarget, "stream limits (XEP-0478): max_bytes={} idle_seconds={}",
                  optional_number(max_bytes), optional_number(idle));
  auto persisting = persist_stream_limits(max_bytes, idle);
  co_await std::move(persisting);
  if (idle && *idle <= kIdleWarningSeconds) {
    base::log::warn(kLogTarget, "server idle window {}s is tighter than the 30s keepalive", *idle);
  }
}

// Direct TLS failed before the stream came online: connect again, once, with STARTTLS.
bool may_fall_back(const OwnerLoop& loop) {
  return !loop.flags.starttls_in_use && !loop.flags.online_observed &&
         !loop.flags.fell_back_to_starttls;
}

rt::Task<void> fall_back_to_starttls(OwnerLoop& loop, std::string_view message) {
  base::log::warn(kLogTarget, "{}", message);
  // Both flags are set before the first suspension, and each of them alone makes may_fall_back
  // false, so a second failure is not answered with another fallback.
  loop.flags.starttls_in_use = true;
  loop.flags.fell_back_to_starttls = true;
  // A token the failed stream issued must not go with its client.
  auto crediting = persist_fast_update(loop, kPersistUpdateFailed);
  co_await std::move(crediting);
  // A later resumption reads this stored method in resolve_owner_conn_method, and so goes straight
  // to STARTTLS.
  auto persisting = persist_conn_method(loop.domain, ConnectionMethod::StartTls);
  co_await std::move(persisting);
  // Taken from the old client's cell before the assignment below replaces that client; the new one
  // gets it as the session to resume.
  std::optional<xmpp::sm::Snapshot> resume = loop.client.cells.sm->snapshot();
  loop.client = tessarin_proto::managed_client::build_managed_client(
      loop.executor, loop.full_jid, loop.auth, std::move(resume), ConnectionMethod::StartTls,
      loop.server.for_method(ConnectionMethod::StartTls), /*request_acks=*/true);
  // The session is given the new client's stream-management cell, since the one it was given for
  // the old client no longer follows the live stream. A failed send is ignored here.
  auto setting = loop.session.set_sm_cell.send(messages::SetSmCell{loop.client.cells.sm});
  (void)co_await std::move(setting);
}

// Puts an item into the inbound queue, waiting while it is full.
rt::Task<bool> queue_item(OwnerLoop& loop, rt::mpsc::Sender<messages::InboundItem>& inbound,
                          messages::InboundItem item) {
  // Counted before the send, so an item still waiting for room in a full queue is already part of
  // the depth.
  loop.stats.queued += 1;
  loop.stats.depth += 1;
  auto sending = inbound.send(std::move(item));
  co_return (co_await std::move(sending)).has_value();
}

// Stop ends the loop in run_reader. The cause, where one is recorded, is put in loop.flags before
// Stop is returned.
enum class Turn { Next, Stop };

// One stream event, in the order the bookkeeping needs.
rt::Task<Turn> on_event(OwnerLoop& loop, rt::mpsc::Sender<messages::InboundItem>& inbound,
                        Event event) {
  // Done ahead of everything else, so that a token is stored even when this event leads to a
  // fallback or ends the reader.
  auto fast = persist_fast_update(loop, kPersistUpdateFailed);
  co_await std::move(fast);
  if (auto* received = std::get_if<xmpp::stream::StanzaReceived>(&event);
      received && loop.data_usage) {
    // Recorded from a clone and before forwarding, which moves the stanza out of the event.
    loop.data_usage->do_send(data_usage::RecordStanza{.account = loop.account,
                                                      .stanza = clone_stanza(received->stanza),
                                                      .outgoing = false,
                                                      .at = tessarin_core::time::now_unix(),
                                                      .bytes = std::nullopt});
  }
  base::log::trace(kLogTarget, "xmpp owner task: inbound {}", trace_label(event));
  auto* online = std::get_if<xmpp::stream::Online>(&event);
  auto* disconnected = std::get_if<xmpp::stream::Disconnected>(&event);
  if (online) {
    // From here on may_fall_back is false: a later loss of the stream ends the reader instead of
    // switching the transport.
    loop.flags.online_observed = true;
    base::log::info(kLogTarget, "TIMING: online recv (owner task forwarding to actor)");
  }
  if (disconnected) {
    base::log::debug(kLogTarget,
                     "XMPP connection attempt ended: account={} transport={} resume_attempted={} "
                     "online_observed={} error={}",
                     loop.account,
                     method_label(loop.flags.starttls_in_use ? ConnectionMethod::StartTls
                                                             : ConnectionMethod::DirectTls),
                     loop.flags.resume_attempted, loop.flags.online_observed,
                     disconnected->error.message());
  }
  // A resumed stream skips this and leaves loop.server_max and the stored limits as they were.
  if (online && !online->resumed) {
    auto limits = take_stream_limits(loop, *online);
    co_await std::move(limits);
  }
  // The session is not told of this disconnect: the event is dropped here, and the next turn reads
  // from the rebuilt client.
  if (disconnected && may_fall_back(loop)) {
    auto falling_back = fall_back_to_starttls(
        loop, "xmpp owner task: Direct TLS failed before Online, falling back to STARTTLS");
    co_await std::move(falling_back);
    co_return Turn::Next;
  }
  // Noted now because the event is moved away by the forwarding below.
  const bool was_disconnected = disconnected != nullptr;
  auto forwarding = forward_inbound(loop, inbound, std::move(event));
  // False means that the session or the queue is gone. This return comes first, so
  // fatal_disconnect is set only for a disconnect that was passed on.
  if (!co_await std::move(forwarding)) {
    base::log::debug(kLogTarget, "xmpp owner task: actor mailbox closed, exiting");
    co_return Turn::Stop;
  }
  if (was_disconnected) {
    base::log::debug(kLogTarget, "xmpp owner task: fatal disconnect, exiting");
    loop.flags.fatal_disconnect = true;
    co_return Turn::Stop;
  }
  co_return Turn::Next;
}

// Handles a stream that ends without a Disconnected event. It gets the same single chance of a
// fallback; after that the end is recorded as unexpected and the reader stops.
rt::Task<Turn> on_stream_end(OwnerLoop& loop) {
  if (may_fall_back(loop)) {
    auto falling_back = fall_back_to_starttls(
        loop, "xmpp owner task: Direct TLS stream ended before Online, falling back to STARTTLS");
    co_await std::move(falling_back);
    co_return Turn::Next;
  }
  base::log::warn(kLogTarget, "xmpp owner task: inbound stream ended unexpectedly, exiting");
  loop.flags.unexpected_end = true;
  co_return Turn::Stop;
}

Turn on_writer_outcome(OwnerLoop& loop, ReaderState& reader, WriterOutcome outcome) {
  if (auto* wait = std::get_if<WireSeqWait>(&outcome)) {
    // Raised before the task is spawned, so that the count already includes the wait when its
    // result arrives.
    reader.pending_waits += 1;
    // A coroutine lambda without captures: the wait and the sender are parameters and so live in
    // the coroutine's frame. Captures would live in the lambda object, which is gone once this
    // function returns while the detached task still runs.
    auto resolving = [](WireSeqWait wait,
                        rt::mpsc::UnboundedSender<WireSeqResolved> done) -> rt::Task<void> {
      auto awaiting = await_wire_seq(std::move(wait));
      WireSeqResolved resolved = co_await std::move(awaiting);
      (void)done.send(std::move(resolved));
    };
    // Detached so that the reader can go on with other work. Each task has its own copy of the
    // sender, which keeps the channel open until that task is done.
    rt::spawn_detached(loop.executor, resolving(std::move(*wait), reader.resolved_tx));
    return Turn::Next;
  }
  if (std::holds_alternative<WriterDetach>(outcome)) {
    loop.flags.detach_requested = true;
    return Turn::Stop;
  }
  if (std::holds_alternative<WriterLogout>(outcome)) {
    loop.flags.logout_requested = true;
    return Turn::Stop;
  }
  return Turn::Next;
}

rt::Task<Turn> write_item(OwnerLoop& loop, ReaderState& reader, OutboundItem item) {
  auto writing = handle_outbound_item(std::move(item), loop);
  WriterOutcome outcome = co_await std::move(writing);
  co_return on_writer_outcome(loop, reader, std::move(outcome));
}

rt::Task<Turn> reader_turn(OwnerLoop& loop, ReaderState& reader,
                           rt::mpsc::Sender<messages::InboundItem>& inbound) {
  // Early items go before anything from the outbound queue, one per turn and in their order. While
  // some are left, the stream and the queue are not polled.
  if (!loop.early.empty()) {
    OutboundItem item = std::move(loop.early.front());
    loop.early.pop_front();
    auto writing = write_item(loop, reader, std::move(item));
    co_return co_await std::move(writing);
  }
  auto waiting = next_source(loop, reader);
  Taken taken = co_await std::move(waiting);
  if (auto* from_outbound = std::get_if<FromOutbound>(&taken)) {
    if (!from_outbound->item) {
      base::log::debug(kLogTarget, "xmpp owner task: outbound channel closed, exiting");
      co_return Turn::Stop;
    }
    auto writing = write_item(loop, reader, std::move(*from_outbound->item));
    co_return co_await std::move(writing);
  }
  if (auto* resolved = std::get_if<WireSeqResolved>(&taken)) {
    // Pairs with the increment in on_writer_outcome. The type is unsigned, so a decrement without
    // its wait would wrap round and keep the final drain waiting.
    reader.pending_waits -= 1;
    report_wire_seq(loop.session, std::move(*resolved));
    co_return Turn::Next;
  }
  auto& from_stream = std::get<FromStream>(taken);
  if (!from_stream.event) {
    auto ending = on_stream_end(loop);
    co_return co_await std::move(ending);
  }
  auto handling = on_event(loop, inbound, std::move(*from_stream.event));
  co_return co_await std::move(handling);
}

}  // namespace

rt::Task<void> persist_fast_update(OwnerLoop& loop, std::string failure) {
  // take() hands the update over, so the calls made for each event return at once when nothing new
  // has come in.
  std::optional<xmpp::xep::fast::CredentialUpdate> update = loop.client.cells.fast->take();
  if (!update) co_return;
  // The login configuration is changed first, from a copy, because the update itself is moved into
  // the storing call. A failure to store therefore still leaves loop.auth up to date. An update
  // that holds no credential clears the old one.
  if (const auto* credential = std::get_if<xmpp::xep::fast::Credential>(&*update)) {
    loop.auth.fast_credential = *credential;
  } else {
    loop.auth.fast_credential.reset();
  }
  auto persisting = tessarin_proto::managed_client::persist_fast_credential_update(
      loop.account, std::move(*update));
  base::Result<void> persisted = co_await std::move(persisting);
  if (!persisted) {
    base::log::warn(kLogTarget, "{}{}", failure, persisted.error().to_string());
  }
}

// Sends each kind of event its own way. An Online is queued and its handling awaited; a stanza is
// offered to the session first and queued only if handed back; the rest are just queued. The stats
// step is set back to Waiting on success and failure alike.
rt::Task<bool> forward_inbound(OwnerLoop& loop, rt::mpsc::Sender<messages::InboundItem>& inbound,
                               Event event) {
  loop.stats.read += 1;
  bool forwarded = false;
  if (std::holds_alternative<xmpp::stream::Online>(event)) {
    loop.stats.set_step(ReaderStep::Online, rt::now());
    // The router fires this once the session has handled the Online. If the item is dropped
    // instead, receive yields nothing and the result is false, so no later event is read before
    // the session has dealt with the Online.
    auto [done, handled] = rt::oneshot::channel<std::monostate>();
    auto queueing =
        queue_item(loop, inbound, messages::InboundItem{std::move(event), std::move(done)});
    if (co_await std::move(queueing)) {
      forwarded = (co_await handled.receive()).has_value();
    }
  } else if (auto* received = std::get_if<xmpp::stream::StanzaReceived>(&event)) {
    loop.stats.set_step(ReaderStep::FastPath, rt::now());
    const rt::Instant start = rt::now();
    // Copied, because the stanza is moved into the intercept message before the time is recorded
    // under this name.
    const std::string kind = received->stanza.name();
    auto offering =
        loop.session.intercept.send(messages::InterceptInboundStanza{std::move(received->stanza)});
    base::Result<std::optional<xmpp::Element>> answer = co_await std::move(offering);
    loop.stats.record_fast_path(kind, rt::now() - start);
    // Three outcomes: an error leaves forwarded false and stops the reader, an empty answer means
    // nothing is left to queue, and a returned element is wrapped in a new event and queued for
    // the router.
    if (answer && !*answer) {
      forwarded = true;  // the session settled it
    } else if (answer) {
      loop.stats.set_step(ReaderStep::Queueing, rt::now());
      auto queueing = queue_item(
          loop, inbound,
          messages::InboundItem{xmpp::stream::StanzaReceived{std::move(**answer)}, std::nullopt});
      forwarded = co_await std::move(queueing);
    }
  } else {
    loop.stats.set_step(ReaderStep::Queueing, rt::now());
    auto queueing =
        queue_item(loop, inbound, messages::InboundItem{std::move(event), std::nullopt});
    forwarded = co_await std::move(queueing);
  }
  loop.stats.set_step(ReaderStep::Waiting, rt::now());
  co_return forwarded;
}

rt::Task<void> persist_stream_limits(std::optional<std::uint64_t> max_bytes,
                                     std::optional<std::uint32_t> idle_seconds) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // An absent limit is written as the empty text rather than skipped, so the number of an earlier
  // stream does not stay behind. A limit of 65536 is stored as "65536".
  auto text = [](const auto& value) { return value ? std::to_string(*value) : std::string(); };
  auto storing_max = tessarin_data::db::app_state::set(*pool, "stream_max_bytes", text(max_bytes));
  (void)co_await std::move(storing_max);
  auto storing_idle =
      tessarin_data::db::app_state::set(*pool, "stream_idle_seconds", text(idle_seconds));
  (void)co_await std::move(storing_idle);
}

rt::Task<void> run_reader(OwnerLoop& loop, rt::mpsc::Sender<messages::InboundItem> inbound) {
  auto [resolved_tx, resolved_rx] = rt::mpsc::unbounded_channel<WireSeqResolved>();
  ReaderState reader{.resolved_tx = std::move(resolved_tx), .resolved_rx = std::move(resolved_rx)};
  for (;;) {
    auto turn = reader_turn(loop, reader, inbound);
    if (co_await std::move(turn) == Turn::Stop) break;
  }
  // Stanzas written just before the stop still owe the session their fate. Their waits end at
  // once (a stanza has left the client's queue before its wait is made), and without the
  // reader's own sender the channel ends when the last of them has.
  { auto last = std::move(reader.resolved_tx); }
  // Bounded by the count, so with no outstanding wait nothing is awaited. `inbound` is still held
  // here and closes only after these reports.
  while (reader.pending_waits > 0) {
    std::optional<WireSeqResolved> resolved = co_await reader.resolved_rx.receive();
    if (!resolved) break;
    reader.pending_waits -= 1;
    report_wire_seq(loop.session, std::move(*resolved));
  }
}

}  // namespace tessarin_session::actor
