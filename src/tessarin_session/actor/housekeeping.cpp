// One housekeeping pass: each step stands alone, logs its failure and lets the next one run.

#include "tessarin_session/actor/housekeeping.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/diagnostics.hpp"
#include "tessarin_data/db/message_attachment.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_data/db/message_receipt.hpp"
#include "tessarin_data/db/push_raw.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/chat.hpp"
#include "tessarin_session/actor/session_link.hpp"

namespace tessarin_session::actor::housekeeping {
namespace {

using tessarin_data::db::Pool;
using tessarin_data::db::push_raw::RawStanzaWriter;

// Read markers, corrections, retractions and attachments wait this long for their message.
constexpr std::int64_t kPendingRetentionSecs = 604800;
// Raw stanzas the session took over stay this long after it marked them processed.
constexpr std::int64_t kProcessedRawRetentionSecs = 10;
// Marks the copied push events in the diagnostics, so that they can be told apart by category.
constexpr std::string_view kStagedPushCategory = "reconnect";

// Pruning hands back the messages whose wait ran out; each then gets its chat row and is announced
// like a newly received one. The account name is taken by reference, so the caller's string has to
// outlive the await.
rt::Task<void> release_expired_attachments(Pool pool, const std::string& own_bare,
                                           rt::Addr<tessarin_proto::events::EventBus> bus) {
  // This call takes the length of the wait, not a cutoff time as the read-marker pruning does;
  // swapping the two forms would shift the limit completely.
  auto pruning = tessarin_data::db::message::prune_pending_message_attachments(
      pool, own_bare, kPendingRetentionSecs);
  auto released = co_await std::move(pruning);
  if (!released) {
    base::log::warn(kLogTarget, "pending attachment cleanup failed: {}",
                    released.error().to_string());
    co_return;
  }
  const tessarin_proto::ops::chat::AccountCtx chats{pool, bus, own_bare};
  for (auto& message : *released) {
    // A failed chat row is only logged: the message is still announced and the loop goes on with
    // the next one.
    auto recording = chats.record_chat(message, std::nullopt, true);
    if (auto recorded = co_await std::move(recording); !recorded) {
      base::log::warn(kLogTarget, "pending attachment chat row failed: {}",
                      recorded.error().to_string());
    }
    // Publishing comes last because it moves the message away, and the chat row is made from it
    // first.
    bus.do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::MessageReceived{std::move(message)}));
  }
}

// Copies first and deletes afterwards, so a pass that stops in between leaves the events staged.
// When loading fails nothing is deleted and the next pass finds them again.
rt::Task<void> copy_staged_push_events(Pool pool, const std::string& own_bare) {
  auto loading = tessarin_data::db::diagnostics::load_staged_push_events(pool, own_bare);
  auto staged = co_await std::move(loading);
  if (!staged) co_return;
  std::vector<std::int64_t> ids;
  for (auto& event : *staged) {
    // The id is kept before the event's texts are moved out, and the deletion below then covers
    // exactly the loaded events, not ones staged meanwhile.
    ids.push_back(event.id);
    auto recording =
        tessarin_data::db::diagnostics::record(pool, {.account = own_bare,
                                                      .occurred_at = event.occurred_at,
                                                      .category = std::string(kStagedPushCategory),
                                                      .event = std::move(event.event),
                                                      .reason = std::move(event.reason)});
    (void)co_await std::move(recording);
  }
  auto deleting = tessarin_data::db::diagnostics::delete_staged_push_events(pool, std::move(ids));
  (void)co_await std::move(deleting);
}

// Works on one loaded batch: each row is counted if it should be, and then the whole batch is
// deleted by uid. Rows marked processed while this runs are left for a later pass.
rt::Task<void> meter_and_remove_raw_stanzas(
    Pool pool, const std::string& own_bare,
    const std::optional<rt::Recipient<data_usage::RecordStanza>>& data_usage) {
  // The limit is a moment in time: at 1000 the call gets 990, so a row processed at 995 stays for
  // now.
  auto loading = tessarin_data::db::push_raw::load_processed_before(
      pool, own_bare, tessarin_core::time::now_unix() - kProcessedRawRetentionSecs);
  auto rows = co_await std::move(loading);
  if (!rows) {
    base::log::warn(kLogTarget, "push_raw cleanup load failed: {}", rows.error().to_string());
    co_return;
  }
  if (rows->empty()) co_return;
  std::vector<std::string> uids;
  for (auto& row : *rows) {
    // The uid is noted before the checks below, because rows that are not counted have to be
    // removed as well.
    uids.push_back(row.uid);
    // What the session wrote was counted as it passed the stream.
    if (!data_usage || row.writer == RawStanzaWriter::Session) continue;
    auto stanza = xmpp::Element::parse(row.stanza_xml);
    // A stanza that cannot be parsed is left out of the count, but its row goes with the others.
    if (!stanza) continue;
    // The row's creation time is passed along, so the traffic is booked to when the stanza was
    // stored and not to when this pass ran.
    data_usage->do_send(data_usage::RecordStanza{.account = own_bare,
                                                 .stanza = std::move(*stanza),
                                                 .outgoing = row.direction == "outgoing",
                                                 .at = row.created_at});
  }
  // Taken now because the list is moved into the deletion, while the log line needs its size
  // afterwards.
  const std::size_t count = uids.size();
  auto deleting = tessarin_data::db::push_raw::delete_by_uids(pool, own_bare, std::move(uids));
  if (auto deleted = co_await std::move(deleting); !deleted) {
    base::log::warn(kLogTarget, "push_raw cleanup delete failed: {}", deleted.error().to_string());
  } else {
    base::log::debug(kLogTarget, "push_raw cleanup: metered+removed {} row(s)", count);
  }
}

}  // namespace

// The account name is a value held in this frame, since the helper steps take it by reference.
// Each step is awaited before the next starts, so they never overlap within a pass.
rt::Task<void> run_pass(std::string own_bare_jid,
                        std::optional<rt::Recipient<data_usage::RecordStanza>> data_usage,
                        rt::Addr<tessarin_proto::events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // Every step needs the pool, so without a database the whole pass ends here.
  if (!pool) co_return;

  // The cutoff is computed here as now minus 604800 seconds, while the supersession pruning below
  // is given the bare length.
  auto pruning_markers = tessarin_data::db::message::prune_pending_read_markers(
      *pool, own_bare_jid, tessarin_core::time::now_unix() - kPendingRetentionSecs);
  if (auto pruned = co_await std::move(pruning_markers); !pruned) {
    base::log::warn(kLogTarget, "pending read-marker cleanup failed: {}",
                    pruned.error().to_string());
  }
  auto pruning_supersessions = tessarin_data::db::message::prune_pending_supersessions(
      *pool, own_bare_jid, kPendingRetentionSecs);
  if (auto pruned = co_await std::move(pruning_supersessions); !pruned) {
    base::log::warn(kLogTarget, "pending supersession cleanup failed: {}",
                    pruned.error().to_string());
  }
  auto releasing = release_expired_attachments(*pool, own_bare_jid, bus);
  co_await std::move(releasing);
  auto copying = copy_staged_push_events(*pool, own_bare_jid);
  co_await std::move(copying);
  auto metering = meter_and_remove_raw_stanzas(*pool, own_bare_jid, data_usage);
  co_await std::move(metering);
}

}  // namespace tessarin_session::actor::housekeeping
