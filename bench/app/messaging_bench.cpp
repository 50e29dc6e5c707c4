// The messaging commands on a real database file, through the command actor as the chat view
// reaches it:
// - BM_InitialHistoryPage: the Initial page of 50 of one chat in a database of one million
//   messages (100 chats), RequestChatHistory sent to the command actor until its answer (the
//   rows are published first), against the same page's statement stepped raw on the pool's
//   connection ("raw").
// - BM_SendToEcho: one text to a contact, SendMessageRequested posted to the command actor until
//   its LocalMessageQueued reaches a subscriber of the bus (the row is stored and the chat
//   recorded first), against one raw insert of such a row on the pool's connection ("raw").
// Both paths run in every iteration, taking turns at going first; the counters "<path>_us" and
// "command/raw" compare them. Run with --benchmark_repetitions=5 for ranges.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "db/support.hpp"
#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/watch.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace {

namespace db = tessarin_data::db;
namespace events = tessarin_proto::events;
namespace messages = tessarin_app::commands::messages;
using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_core::models::ChatId;

constexpr const char* kBenchAccount = "bench@example.org";
constexpr const char* kPagedChat = "contact7@example.org";
constexpr const char* kSentChat = "friend@example.org";
constexpr int kPageSize = 50;

// The LocalMessageQueued echoes seen on the bus, by id.
class EchoSignal {
 public:
  void arrived(const std::string& id) {
    std::lock_guard lock(mutex_);
    last_ = id;
    changed_.notify_all();
  }
  // False when the echo has not come within a minute.
  bool wait_for(const std::string& id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return last_ == id; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string last_;
};

class EchoWatcher : public rt::Actor<EchoWatcher> {
 public:
  explicit EchoWatcher(std::shared_ptr<EchoSignal> signal) : signal_(std::move(signal)) {}
  void handle(events::EventReceived m, Context&) {
    if (const auto* queued = m.event->get_if<events::LocalMessageQueued>()) {
      signal_->arrived(queued->message.id);
    }
  }

 private:
  std::shared_ptr<EchoSignal> signal_;
};

// The process-wide database in a throw-away directory, and the command actor beside a real
// event bus, as the application runs them.
struct Messaging {
  tessarin_bench::Scratch scratch;
  db::Pool pool = check(block(db::open()));
  rt::Arbiter system{"messaging-bench-system"};
  rt::Arbiter worker{"messaging-bench-worker"};
  rt::Addr<events::EventBus> bus = rt::start<events::EventBus>(system.executor());
  rt::watch::Sender<tessarin_core::connection::ConnectionState> states{
      tessarin_core::connection::ConnectionState{}};
  std::shared_ptr<EchoSignal> echoes = std::make_shared<EchoSignal>();
  std::optional<rt::Addr<tessarin_app::commands::CommandActor>> commands;

  Messaging() {
    auto watcher = rt::start<EchoWatcher>(system.executor(), echoes);
    check(block(bus.send(events::SubscribeEvents<EchoWatcher>{watcher})));
    auto actor = std::make_unique<tessarin_app::commands::CommandActor>(bus, states.subscribe());
    actor->account = kBenchAccount;
    actor->account_from_session = true;
    commands = rt::start(worker.executor(), std::move(actor));
    check(block(pool.run([](SQLite::Database& conn) -> base::Result<void> {
      conn.exec(fmt::format("INSERT INTO accounts (jid) VALUES ('{}')", kBenchAccount));
      return base::ok();
    })));
  }
};

Messaging& messaging() {
  static Messaging m;
  return m;
}

// The columns of a received or sent text that the benchmarks write themselves.
constexpr const char* kInsertColumns =
    "INSERT INTO messages (uid, account, chat_id, sender, sender_name, body, ts, is_outgoing,"
    " edited, encryption_state, stanza_id, origin_id, reply_to_id, reply_to_text, send_status,"
    " read_receipt, msg_type, media_url, media_meta, is_from_archive, encryption_mode, mentions,"
    " occupant_id, is_client_feedback, feedback_kind, feedback_severity, feedback_action_target)";

// A million received texts in 100 chats, four to a second, made once by one statement (one
// transaction), then checkpointed and analysed as at a start of the application.
Messaging& million() {
  static Messaging& m = []() -> Messaging& {
    Messaging& made = messaging();
    const std::string meta = db::message::media_meta_json(
        tessarin_core::models::XmppMessage{.chat_id = *ChatId::from_str(kPagedChat)});
    const std::string fill = fmt::format(
        "{} WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
        " SELECT 'uid-' || i, '{account}', 'contact' || (i % 100) || '@example.org',"
        " 'contact' || (i % 100) || '@example.org', '',"
        " 'hello there, this is message number ' || i, 1700000000 + i / 4, 0, 0, 'Plaintext',"
        " 'stanza-' || i, 'origin-' || i, '', '', 'None', 'None', 'Text', '', '{meta}', 0,"
        " 'plaintext', '', '', 0, 'generic', 'quiet', NULL FROM n;"
        " INSERT INTO chats (id, account, name) VALUES ('{chat}', '{account}', 'Contact 7');",
        kInsertColumns, fmt::arg("account", kBenchAccount), fmt::arg("meta", meta),
        fmt::arg("chat", kPagedChat));
    check(block(made.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      conn.exec(fill);
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      conn.exec("ANALYZE");
      return base::ok();
    })));
    return made;
  }();
  return m;
}

// Runs one prepared statement on the pool's connection, stepping every row; gives the number
// of rows. Bound texts: the values in order.
std::int64_t step_raw(const db::Pool& pool, const char* sql, std::vector<std::string> values) {
  return check(block(pool.run([&](SQLite::Database& conn) -> base::Result<std::int64_t> {
    sqlite3* handle = conn.getHandle();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      return base::fail(sqlite3_errmsg(handle));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(),
                        static_cast<int>(values[i].size()), SQLITE_STATIC);
    }
    std::int64_t rows = 0;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      ++rows;
    }
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) return base::fail(sqlite3_errmsg(handle));
    return rows;
  })));
}

// Runs both paths once per iteration, taking turns at going first: the first warms the pages
// and caches the second finds.
template <class CommandPath, class RawPath>
void alternate(benchmark::State& state, const CommandPath& command_path, const RawPath& raw_path) {
  bool command_first = true;
  for (auto _ : state) {
    if (command_first) {
      command_path();
      raw_path();
    } else {
      raw_path();
      command_path();
    }
    command_first = !command_first;
  }
}

void BM_InitialHistoryPage(benchmark::State& state) {
  Messaging& m = million();
  const ChatId chat = *ChatId::from_str(kPagedChat);
  const std::string raw_page = fmt::format(
      "SELECT {} FROM messages WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
      " ORDER BY ts DESC, rowid DESC LIMIT {}",
      db::message::MESSAGE_COLUMNS, kPageSize);
  PathTimes times;
  const auto command_path = [&] {
    const auto start = Clock::now();
    auto page = check(block(m.commands->send(messages::RequestChatHistory{
        .chat = chat, .limit = kPageSize, .kind = messages::HistoryLoadKind::Initial})));
    times.add("command", start);
    if (!page || page->received != static_cast<std::uint32_t>(kPageSize)) {
      throw std::runtime_error("short page");
    }
  };
  const auto raw_path = [&] {
    const auto start = Clock::now();
    const auto rows = step_raw(m.pool, raw_page.c_str(), {kBenchAccount, kPagedChat});
    times.add("raw", start);
    if (rows != kPageSize) throw std::runtime_error("short raw page");
  };
  alternate(state, command_path, raw_path);
  times.report(state, {{"command", "raw"}});
}
BENCHMARK(BM_InitialHistoryPage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Apply(tessarin_bench::ranged);

void BM_SendToEcho(benchmark::State& state) {
  Messaging& m = messaging();
  const ChatId chat = *ChatId::from_str(kSentChat);
  const std::string raw_insert = fmt::format(
      "{} VALUES (?1, '{}', '{}', '{}', '', 'a message to a friend', strftime('%s'), 1, 0,"
      " 'Plaintext', '', ?1, '', '', 'Queued', 'None', 'Text', '', '', 0, 'plaintext', '', '',"
      " 0, 'generic', 'quiet', NULL)",
      kInsertColumns, kBenchAccount, kSentChat, kBenchAccount);
  PathTimes times;
  // Across repetitions: every row has ids of its own.
  static std::int64_t n = 0;
  const auto command_path = [&] {
    auto id = check(
        tessarin_core::controller::LocalMessageId::from_string(fmt::format("local-bench-{}", n++)));
    const std::string text = id.str();
    const auto start = Clock::now();
    m.commands->do_send(messages::SendMessageRequested{
        .command = tessarin_core::controller::SendMessageCommand{
            .chat_id = chat,
            .local_id = std::move(id),
            .account = kBenchAccount,
            .content = {tessarin_core::controller::OutgoingMessageContent::Text{
                .text = "a message to a friend"}}}});
    if (!m.echoes->wait_for(text)) throw std::runtime_error("no echo within a minute");
    times.add("command", start);
  };
  const auto raw_path = [&] {
    const std::string id = fmt::format("raw-bench-{}", n++);
    const auto start = Clock::now();
    step_raw(m.pool, raw_insert.c_str(), {id});
    times.add("raw", start);
  };
  alternate(state, command_path, raw_path);
  times.report(state, {{"command", "raw"}});
}
BENCHMARK(BM_SendToEcho)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500)
    ->Apply(tessarin_bench::ranged);

}  // namespace
