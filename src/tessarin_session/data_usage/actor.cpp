/*
 * Turns recorded stanzas and HTTP transfers into counters in pending_ and hands those counters to
 * persist_rows in batches. Both record handlers end in record(), which picks the bucket. The
 * timer, the stop hook and the two flush messages each empty pending_ through take_batch before a
 * write begins, so a record that arrives during a write goes into the next batch. A failed write
 * ends in a log line here and is not reported to the sender.
 */
#include "tessarin_session/data_usage/actor.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "xmpp/ns.hpp"

namespace tessarin_session::data_usage {
namespace {

using tessarin_data::db::data_usage::UsageAggregate;

// The final flush at shutdown logs its failure apart from the others.
enum class FlushKind : std::uint8_t { Regular, Final };

// The batch and the pool source are taken by value so that they live in the coroutine frame: a
// detached write can outlast the handler that started it.
rt::Task<void> write_logged(std::vector<UsageAggregate> batch, PoolSource pool_source,
                            FlushKind kind) {
  auto written = co_await persist_rows(std::move(batch), std::move(pool_source));
  if (written) co_return;
  if (kind == FlushKind::Final) {
    base::log::warn(kLogTarget, "final data usage flush failed: {}", written.error().to_string());
  } else {
    base::log::warn(kLogTarget, "data usage flush failed: {}", written.error().to_string());
  }
}

rt::Task<void> write_and_ack(std::vector<UsageAggregate> batch, PoolSource pool_source,
                             rt::oneshot::Sender<std::monostate> ack) {
  // write_logged returns normally after a failed write too, so the acknowledgement below is sent
  // in both cases and a waiting sender is released.
  co_await write_logged(std::move(batch), std::move(pool_source), FlushKind::Final);
  ack.send(std::monostate{});
}

// The stanza's length as the stream writes it.
std::uint64_t serialised_length(const xmpp::Element& stanza) {
  static constexpr xmpp::SerializeOptions kClientStream{xmpp::ns::kClient};
  return stanza.to_string(kClientStream).size();
}

}  // namespace

DataUsageActor::DataUsageActor(PoolSource pool_source, rt::Duration flush_every)
    : pool_source_(std::move(pool_source)), flush_every_(flush_every) {}

void DataUsageActor::started(Context& ctx) {
  ctx.run_interval(flush_every_,
                   [](DataUsageActor& self, Context& ctx) { self.flush(ctx.executor()); });
}

void DataUsageActor::stopped(Context& ctx) {
  flush(ctx.executor());
}

void DataUsageActor::handle(RecordStanza message, Context&) {
  // Classification reads message.account, so it has to come before the account is moved into
  // record().
  std::optional<Classification> what =
      classify_stanza(message.stanza, message.account, message.outgoing);
  if (!what) return;
  const std::uint64_t bytes = message.bytes ? *message.bytes : serialised_length(message.stanza);
  record(std::move(message.account), "xmpp", message.outgoing, std::move(*what), message.at, bytes);
}

void DataUsageActor::handle(RecordHttpUsage message, Context&) {
  Classification what{"media", std::move(message.operation),
                      Peer{std::move(message.peer_id), std::move(message.peer_kind)}};
  record(std::move(message.account), "http", message.outgoing, std::move(what),
         tessarin_core::time::now_unix(), message.bytes);
}

rt::Task<void> DataUsageActor::handle(FlushDataUsage, Context&) {
  // pool_source_ is copied, not moved, because later flushes need it again.
  co_await write_logged(take_batch(pending_), pool_source_, FlushKind::Regular);
}

void DataUsageActor::handle(FlushDataUsageAndAck message, Context& ctx) {
  rt::spawn_detached(ctx.executor(),
                     write_and_ack(take_batch(pending_), pool_source_, std::move(message.ack)));
}

void DataUsageActor::record(std::string account, std::string_view transport, bool outgoing,
                            Classification what, std::int64_t at, std::uint64_t bytes) {
  if (bytes == 0 || account.empty()) return;
  AggregateKey key{.bucket_start = hour_start(at),
                   .account = std::move(account),
                   .transport = std::string(transport),
                   .direction = outgoing ? "outgoing" : "incoming",
                   .category = std::move(what.category),
                   .operation = std::move(what.operation),
                   .peer_id = std::move(what.peer.id),
                   .peer_kind = std::move(what.peer.kind)};
  // The first record of a key creates a zeroed bucket, so add() serves new and existing buckets
  // alike: 100 and then 20 bytes under one key give 120 bytes and 2 events.
  pending_[std::move(key)].add(bytes);
}

void DataUsageActor::flush(const rt::Executor& executor) {
  // Keeps an idle timer tick from starting a write. The two flush messages have no such check and
  // reach persist_rows even with an empty batch.
  if (pending_.empty()) return;
  rt::spawn_detached(executor,
                     write_logged(take_batch(pending_), pool_source_, FlushKind::Regular));
}

}  // namespace tessarin_session::data_usage
