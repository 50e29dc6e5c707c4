// send_one on a real database file: batches of queued rows of one chat sent one after the
// other onto an owner queue that is drained, against the raw claim and promote UPDATEs of the
// same number of rows (two reused prepared statements on a connection of its own with the
// pool's settings), which is the least any send must write. A room message has no local echo;
// a one-to-one message also stores its echo and records its chat, and the batch ends when
// every echo's chat entry was published. The argument is the number of sent messages the chat
// already holds: the ordering guard looks for older unsent rows among them. Each batch's rows
// are deleted afterwards, so every batch meets the same table. The paths run in turn within
// each iteration (counters "<path>_us" per batch, "send_one/raw", and messages per second).

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/support.hpp"
#include "rt/actor.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/ops/send_test_support.hpp"

namespace {

using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::Scratch;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::models::ChatId;
using tessarin_proto::ops::send::SendContext;
using tessarin_proto::ops::send::SendMessageCommand;
using tessarin_proto::ops::send::SendOutcome;
using tessarin_proto::ops::send::WireForm;
namespace events = tessarin_proto::events;
namespace transport = tessarin_proto::transport;

constexpr int kBatch = 100;
const std::string kBenchAccount = "me@bench.example";

// Counts the published chat entries.
class ChatUpdateCounter : public rt::Actor<ChatUpdateCounter> {
 public:
  explicit ChatUpdateCounter(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  void handle(events::EventReceived m, Context&) {
    if (m.event->holds<events::ChatUpdated>()) ++*count_;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

void queue_rows(const std::string& chat, const std::string& prefix, int batch, std::int64_t ts) {
  auto pool = check(block(tessarin_data::db::open()));
  check(block(pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (int i = 0; i < batch; ++i) {
      tessarin_core::models::XmppMessage m{.id = prefix + std::to_string(i),
                                           .chat_id = ChatId::from_str(chat).value()};
      m.is_outgoing = true;
      m.send_status = tessarin_core::enums::SendStatus::Queued;
      m.timestamp_unix = ts;
      m.msg_type = tessarin_core::enums::MessageType::Text;
      m.text = "message " + std::to_string(i);
      tessarin_data::db::message::insert_message(db, kBenchAccount, m);
    }
    return base::ok();
  })));
}

// The process-wide pool stays open for the run, so the data directory does too.
void environment() {
  static Scratch scratch;
}

// A chat of its own per benchmark and history size, holding `history` sent messages.
std::string prepared_chat(bool group, std::int64_t history) {
  const std::string chat =
      fmt::format("{}{}@{}bench.example", group ? "room" : "peer", history, group ? "muc." : "");
  auto pool = check(block(tessarin_data::db::open()));
  check(block(pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    if (group) {
      tessarin_data::db::sql::execute(
          db, "INSERT OR IGNORE INTO chats (account, id, is_group) VALUES (?1, ?2, 1)",
          kBenchAccount, chat);
    } else {
      tessarin_data::db::sql::execute(db,
                                      "INSERT OR IGNORE INTO chat_encryption (account, chat_id,"
                                      " mode) VALUES (?1, ?2, 'plaintext')",
                                      kBenchAccount, chat);
    }
    for (std::int64_t i = 0; i < history; ++i) {
      tessarin_core::models::XmppMessage m{.id = chat + "-old-" + std::to_string(i),
                                           .chat_id = ChatId::from_str(chat).value()};
      m.is_outgoing = true;
      m.send_status = tessarin_core::enums::SendStatus::None;
      m.timestamp_unix = 1 + i / 100;
      m.msg_type = tessarin_core::enums::MessageType::Text;
      m.text = "sent before";
      tessarin_data::db::message::insert_message(db, kBenchAccount, m);
    }
    return base::ok();
  })));
  return chat;
}

void delete_batch(const std::string& prefix) {
  auto pool = check(block(tessarin_data::db::open()));
  check(block(pool.run([&](SQLite::Database& db) -> base::Result<void> {
    tessarin_data::db::sql::execute(db, "DELETE FROM messages WHERE account = ?1 AND uid LIKE ?2",
                                    kBenchAccount, prefix + "%");
    return base::ok();
  })));
}

void send_batch(benchmark::State& state, bool group) {
  environment();
  const std::string chat = prepared_chat(group, state.range(0));
  // A connection of its own with the pool's settings.
  SQLite::Database raw = check(tessarin_data::db::connection::open(
      tessarin_data::db::connection::database_path(tessarin_core::paths::data_dir()),
      tessarin_data::db::connection::Role::Write));
  SQLite::Statement claim(raw,
                          "UPDATE messages SET send_status = 'Processing' WHERE account = ?1 AND"
                          " uid = ?2 AND send_status = 'Queued' AND is_client_feedback = 0");
  SQLite::Statement promote(raw,
                            "UPDATE messages SET send_status = 'Pending', sm_stream_id = ?3,"
                            " sm_seq = NULL WHERE account = ?1 AND uid = ?2 AND"
                            " send_status = 'Processing'");

  auto bus = rt::start<events::EventBus>(tessarin_bench::loop().executor());
  auto echoes = std::make_shared<std::atomic<int>>(0);
  auto counter = rt::start<ChatUpdateCounter>(tessarin_bench::loop().executor(), echoes);
  check(block(bus.send(events::SubscribeEvents<ChatUpdateCounter>{counter})));
  auto [sender, receiver] = transport::XmppSender::channel();
  tessarin_proto::ops::send::test_support::StandInSendActor actor;
  const SendContext ctx{.sender = sender,
                        .actor = actor,
                        .account = kBenchAccount,
                        .events = bus,
                        .sm_stream_id = "bench-stream"};

  PathTimes times;
  double flow_seconds = 0;
  double raw_seconds = 0;
  // Google Benchmark calls this once per trial: every batch gets uids and times of its own.
  static std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    const std::string flow_prefix = "flow-" + std::to_string(round) + "-";
    const std::string raw_prefix = "raw-" + std::to_string(round) + "-";
    queue_rows(chat, flow_prefix, kBatch, 1'000'000 + round * 10);
    queue_rows(chat, raw_prefix, kBatch, 1'000'000 + round * 10 + 5);
    const int echoes_before = echoes->load();

    auto start = Clock::now();
    block([&]() -> rt::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        SendMessageCommand command{
            .chat_id = ChatId::from_str(chat).value(),
            .local_id = LocalMessageId::from_string(flow_prefix + std::to_string(i)).value(),
            .content = {OutgoingMessageContent::Text{.text = "message " + std::to_string(i)}},
            .is_group = group};
        WireForm form{WireForm::Inline{}};
        const SendOutcome sent = co_await tessarin_proto::ops::send::send_one(
            ctx, std::move(command), std::move(form), false);
        if (sent != SendOutcome::Sent) {
          throw std::runtime_error(flow_prefix + std::to_string(i) + " was not sent: " +
                                   std::string(tessarin_proto::ops::send::outcome_name(sent)));
        }
      }
    }());
    while (!group && echoes->load() < echoes_before + kBatch) std::this_thread::yield();
    flow_seconds += times.add("send_one", start);
    while (receiver.try_receive()) {
    }

    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const std::string uid = raw_prefix + std::to_string(i);
      claim.bind(1, kBenchAccount);
      claim.bind(2, uid);
      if (claim.exec() != 1) throw std::runtime_error("raw claim changed no row");
      claim.reset();
      promote.bind(1, kBenchAccount);
      promote.bind(2, uid);
      promote.bind(3, "bench-stream");
      if (promote.exec() != 1) throw std::runtime_error("raw promote changed no row");
      promote.reset();
    }
    raw_seconds += times.add("raw", start);
    delete_batch(flow_prefix);
    delete_batch(raw_prefix);
  }
  times.report(state, {{"send_one", "raw"}});
  const double sent = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
  if (flow_seconds > 0) state.counters["send_one_msg_per_s"] = sent / flow_seconds;
  if (raw_seconds > 0) state.counters["raw_msg_per_s"] = sent / raw_seconds;
}

void BM_SendOneRoom(benchmark::State& state) {
  send_batch(state, true);
}
void BM_SendOneDirect(benchmark::State& state) {
  send_batch(state, false);
}

BENCHMARK(BM_SendOneRoom)
    ->Arg(0)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tessarin_bench::ranged);
BENCHMARK(BM_SendOneDirect)
    ->Arg(0)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tessarin_bench::ranged);

}  // namespace
