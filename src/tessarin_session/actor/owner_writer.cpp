/*
 * Carries out outbound items one at a time and answers whether to go on, wait for a sequence
 * number or leave the loop. handle_outbound_item picks the branch by item kind; a tracked stanza
 * written under stream management comes back as a WireSeqWait, which is the input of
 * await_wire_seq, whose result report_wire_seq turns into a message to the session. A PersistSm
 * item stores the current stream-management snapshot through persist_snapshot.
 */
#include "tessarin_session/actor/owner_writer.hpp"

#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_session/actor/detach_stash.hpp"

namespace tessarin_session::actor {

namespace {

using owner_stats::ReaderStep;
using tessarin_proto::transport::OutboundItem;
namespace messages = actor::messages;

// The stanza is written: without stream management that is all there is to report, with it
// the reader waits for its sequence number.
WriterOutcome written(OwnerLoop& loop, tessarin_proto::transport::TrackedSend tracked,
                      xmpp::stream::StanzaToken token) {
  // The snapshot tells whether stream management is active, and its previd names the stream that
  // the sequence number will belong to.
  std::optional<xmpp::sm::Snapshot> snapshot = loop.client.cells.sm->snapshot();
  if (!snapshot) {
    loop.session.transport_sent.do_send(messages::OutboundTransportSent{std::move(tracked)});
    return WriterContinue{};
  }
  return WireSeqWait{std::move(tracked), std::move(token), std::move(snapshot->previd)};
}

// Checks the size, counts, records and then sends, in that order: a refused stanza is neither
// counted nor recorded, and a failed send becomes a report rather than an end of the loop.
rt::Task<WriterOutcome> write_stanza(OutboundItem::Stanza item, OwnerLoop& loop) {
  std::optional<std::uint64_t> measured;
  if (loop.server_max) {
    const std::uint64_t length = stanza_xml_len(item.stanza);
    // A stanza of exactly the limit still goes out: with a limit of 10000 bytes, 10000 is sent and
    // 10001 refused.
    if (length > *loop.server_max) {
      base::log::warn(kLogTarget,
                      "xmpp owner task: outbound stanza {}B exceeds server max-bytes {}B; not "
                      "sending",
                      length, *loop.server_max);
      if (item.tracked) {
        loop.session.transport_failed.do_send(messages::OutboundTransportFailed{
            std::move(*item.tracked),
            fmt::format("stanza size {} bytes exceeds server limit {} bytes", length,
                        *loop.server_max),
            /*too_large=*/true});
      }
      co_return WriterContinue{};
    }
    // Measured only when a limit is known; otherwise the usage record carries no byte count.
    measured = length;
  }
  loop.outbound_counter->fetch_add(1);
  if (loop.data_usage) {
    // Works on a clone, since the stanza itself is moved into the send below.
    loop.data_usage->do_send(data_usage::RecordStanza{.account = loop.account,
                                                      .stanza = clone_stanza(item.stanza),
                                                      .outgoing = true,
                                                      .at = tessarin_core::time::now_unix(),
                                                      .bytes = measured});
  }
  auto sending = loop.client.sender.send_stanza(std::move(item.stanza));
  base::Result<xmpp::stream::StanzaToken> token = co_await std::move(sending);
  if (!token) {
    if (item.tracked) {
      loop.session.transport_failed.do_send(
          messages::OutboundTransportFailed{std::move(*item.tracked), token.error().to_string()});
    }
    base::log::warn(kLogTarget, "xmpp owner task: send_stanza failed: {}",
                    token.error().to_string());
    co_return WriterContinue{};
  }
  // Nobody follows an untracked stanza, so its token is dropped.
  if (!item.tracked) co_return WriterContinue{};
  co_return written(loop, std::move(*item.tracked), std::move(*token));
}

// Nonzas carry no tracking, so a refusal or a failed send is only logged, and they are counted but
// not passed to data usage. The limit is compared with the size of the serialised element.
rt::Task<WriterOutcome> write_nonza(OutboundItem::Nonza item, OwnerLoop& loop) {
  if (loop.server_max) {
    const std::uint64_t length = item.element.to_string().size();
    if (length > *loop.server_max) {
      base::log::warn(kLogTarget,
                      "xmpp owner task: outbound nonza {}B exceeds server max-bytes {}B; not "
                      "sending",
                      length, *loop.server_max);
      co_return WriterContinue{};
    }
  }
  loop.outbound_counter->fetch_add(1);
  auto queueing = loop.client.sender.send_nonza(std::move(item.element));
  base::Result<void> queued = co_await std::move(queueing);
  if (!queued) {
    base::log::debug(kLogTarget, "xmpp owner task: send_nonza failed: {}",
                     queued.error().to_string());
  }
  co_return WriterContinue{};
}

}  // namespace

rt::Task<WriterOutcome> handle_outbound_item(OutboundItem item, OwnerLoop& loop) {
  loop.stats.outbound += 1;
  // The step stays at Outbound when this returns; setting the next one is left to the caller.
  loop.stats.set_step(ReaderStep::Outbound, rt::now());
  if (auto* stanza = std::get_if<OutboundItem::Stanza>(&item.value)) {
    auto writing = write_stanza(std::move(*stanza), loop);
    co_return co_await std::move(writing);
  }
  if (auto* nonza = std::get_if<OutboundItem::Nonza>(&item.value)) {
    auto writing = write_nonza(std::move(*nonza), loop);
    co_return co_await std::move(writing);
  }
  if (std::holds_alternative<OutboundItem::Detach>(item.value)) {
    base::log::debug(kLogTarget, "xmpp owner task: detach requested, exiting loop");
    co_return WriterDetach{};
  }
  if (std::holds_alternative<OutboundItem::Logout>(item.value)) {
    base::log::debug(kLogTarget, "xmpp owner task: logout requested, exiting loop");
    co_return WriterLogout{};
  }
  // Reached when none of the kinds above matched. std::get throws std::bad_variant_access for
  // anything but PersistSm, so a new kind needs its own branch before this line.
  auto& persist = std::get<OutboundItem::PersistSm>(item.value);
  auto persisting = persist_snapshot("suspend", loop.account, loop.client.cells.sm->snapshot());
  co_await std::move(persisting);
  // Answered after the store has been awaited, and also when there was no snapshot to store, so
  // the requester is not left waiting.
  persist.reply.send(std::monostate{});
  co_return WriterContinue{};
}

rt::Task<WireSeqResolved> await_wire_seq(WireSeqWait wait) {
  xmpp::stream::Progress progress = co_await wait.token.sent();
  using State = xmpp::stream::Progress::State;
  WireSeqResolved resolved{.tracked = std::move(wait.tracked)};
  switch (progress.state) {
    case State::Acked:
      // Acknowledged before its number was read: the session has already passed that
      // acknowledgement, so the stanza counts as sent.
      break;
    case State::Sent:
    case State::Dropped:
      // Written under stream management: a stream that ended since keeps it for resumption.
      if (progress.seq) {
        // The id saved at write time is used, because sequence numbers count within one stream.
        // For example, number 42 written under id X gives the position X, 42.
        resolved.position =
            tessarin_core::enums::SmPosition{std::move(wait.stream_id), *progress.seq};
      } else if (progress.state == State::Dropped) {
        resolved.failure = "the stream ended before the stanza was written";
      }
      break;
    case State::Failed:
    case State::Queued:
      // Failure is signalled by the optional being set; the fallback keeps its text from being
      // empty.
      resolved.failure = progress.error.empty() ? "the stanza was not written" : progress.error;
      break;
  }
  co_return resolved;
}

// Sends exactly one message: position is looked at first, then failure, and with neither the
// stanza counts as sent.
void report_wire_seq(const SessionLink& session, WireSeqResolved resolved) {
  if (resolved.position) {
    session.stanza_sequenced.do_send(messages::OutboundStanzaSequenced{
        std::move(resolved.tracked), std::move(*resolved.position)});
  } else if (resolved.failure) {
    session.transport_failed.do_send(messages::OutboundTransportFailed{
        std::move(resolved.tracked), std::move(*resolved.failure)});
  } else {
    session.transport_sent.do_send(messages::OutboundTransportSent{std::move(resolved.tracked)});
  }
}

rt::Task<void> persist_snapshot(std::string label, std::string account,
                                std::optional<xmpp::sm::Snapshot> snapshot) {
  const std::string& name = label;
  if (!snapshot) {
    // The row is loaded only for the log line; nothing is written or deleted on this path.
    auto loading = tessarin_proto::sm::load_raw(std::move(account));
    std::optional<tessarin_proto::sm::SmState> stored = co_await std::move(loading);
    if (!stored) {
      base::log::debug(kLogTarget, "{}: no resumable SM snapshot to persist; no row to leave",
                       name);
    } else {
      base::log::warn(kLogTarget,
                      "{}: no resumable SM snapshot to persist; leaving previd={} h={} in place "
                      "for the helper to try",
                      name, previd_tag(stored->previd), stored->inbound_h);
    }
    co_return;
  }
  // A named value, because the log line after the store still reads previd and inbound_h.
  tessarin_proto::sm::SmState state{.previd = snapshot->previd,
                                    .inbound_h = snapshot->inbound_h,
                                    .outbound_h = snapshot->outbound_h,
                                    .muc_count = 0,
                                    .location = snapshot->location,
                                    .max_resume_secs = snapshot->max_resume_secs,
                                    .saved_at = tessarin_core::time::now_unix()};
  auto storing = tessarin_proto::sm::store(std::move(account), state);
  co_await std::move(storing);
  base::log::debug(kLogTarget,
                   "{}: persisted shared SM session (previd={} h={}) for helper handoff", name,
                   previd_tag(state.previd), state.inbound_h);
}

}  // namespace tessarin_session::actor
