// The message store on a real database file: storing received messages (one statement each,
// and batched in one transaction) and reading a history page of a chat in a database of one
// million messages. Each is set against raw SQLite doing the same work on the same table and
// indexes (a reused prepared statement with the row's values already built, a plain select of
// the stored columns), which is the limit the store can approach. The single insert and the
// page time the store and its limits in turn within each iteration and report them side by side
// (counters "<path>_us" and "<path>/<limit>"); run with --benchmark_repetitions=5 for ranges
// (the "min" and "max" rows). The pool's hop is timed alone too: empty, and around a function
// that keeps the connection busy as long as a page does.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;
namespace message = tessarin_data::db::message;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppMessage;

const std::string kAccount = "me@example.org";
constexpr int kChats = 100;
constexpr int kMillion = 1'000'000;

using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::ranged;
using tessarin_bench::Scratch;

// A fresh migrated database with the account.
struct Database {
  Scratch scratch;
  db::Pool pool = check(block(db::open_uncached()));

  Database() {
    check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      db::sql::execute(conn, "INSERT INTO accounts (jid) VALUES (?1)", kAccount);
      return base::ok();
    })));
  }
  ~Database() { block(pool.close()); }
};

// A received chat message as the inbound pipeline stores it: uid, stanza and origin ids.
XmppMessage received(std::int64_t n) {
  const std::string chat = "contact" + std::to_string(n % kChats) + "@example.org";
  XmppMessage m{.id = "uid-" + std::to_string(n), .chat_id = ChatId::from_str(chat).value()};
  m.sender_id = MessageSender::from_str(chat).value();
  m.stanza_id = "stanza-" + std::to_string(n);
  m.origin_id = "origin-" + std::to_string(n);
  m.text = "hello there, this is message number " + std::to_string(n);
  m.timestamp_unix = 1'700'000'000 + n / 4;  // four messages share each second
  m.kind = "chat";
  m.msg_type = tessarin_core::enums::MessageType::Text;
  m.encryption_state = tessarin_core::enums::MessageEncryptionState::Plaintext;
  return m;
}

// The raw insert: the store's statement, prepared once, with values computed beforehand.
struct RawInsert {
  explicit RawInsert(SQLite::Database& conn)
      : statement(conn,
                  "INSERT OR IGNORE INTO messages (uid, account, chat_id, sender, sender_name,"
                  " body, ts, is_outgoing, edited, encryption_state, stanza_id, origin_id,"
                  " reply_to_id, reply_to_text, send_status, read_receipt, msg_type, media_url,"
                  " media_meta, is_from_archive, encryption_mode, mentions, occupant_id,"
                  " is_client_feedback, feedback_kind, feedback_severity, feedback_action_target)"
                  " VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, 0, 0, 'Plaintext', ?7, ?8, '', '', 'None',"
                  " 'None', 'Text', '', ?9, 0, 'plaintext', '', '', 0, 'generic', 'quiet', NULL)") {
  }

  void insert(const XmppMessage& m, const std::string& meta) {
    statement.reset();
    db::sql::bind(statement, m.id, kAccount, m.chat_id.str(), m.sender_str(), m.text,
                  m.timestamp_unix, m.stanza_id, m.origin_id, meta);
    statement.exec();
  }

  SQLite::Statement statement;
};

// One received message stored through the pool, awaited by a task on the loop as the
// application awaits it ("store"), against the store's insert of the next message called on the
// pool's connection without the hop ("direct"), the raw insert of the one after (only the
// statement's execution is timed there), and the hop to the pool and back alone (a function that
// does nothing). Each record is built before its timing.
rt::Task<void> insert_rounds(benchmark::State& state, Database& database) {
  PathTimes times;
  const std::string meta = message::media_meta_json(received(0));
  std::optional<RawInsert> raw;
  std::int64_t n = 0;
  for (auto _ : state) {
    XmppMessage m = received(n++);
    const auto start = Clock::now();
    auto insert = message::insert_message(database.pool, kAccount, std::move(m));
    const bool inserted = check(co_await std::move(insert));
    state.SetIterationTime(times.add("store", start));
    if (!inserted) throw std::runtime_error("not inserted");
    const XmppMessage direct = received(n++);
    const XmppMessage next = received(n++);
    auto ran = co_await database.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      if (!raw) raw.emplace(conn);
      bool inserted = false;
      const auto store_direct = [&] {
        const auto start = Clock::now();
        inserted = message::insert_message(conn, kAccount, direct);
        times.add("direct", start);
      };
      const auto raw_insert = [&] {
        const auto start = Clock::now();
        raw->insert(next, meta);
        times.add("raw", start);
      };
      if (n % 2 == 0) {
        store_direct();
        raw_insert();
      } else {
        raw_insert();
        store_direct();
      }
      return inserted ? base::ok() : base::fail("not inserted");
    });
    check(std::move(ran));
    // The hop alone: a function that does nothing, run on the pool's connection.
    const auto hop_start = Clock::now();
    auto hop = co_await database.pool.run(
        [](SQLite::Database&) -> base::Result<void> { return base::ok(); });
    times.add("hop", hop_start);
    check(std::move(hop));
  }
  // The statement belongs to the connection: finalised on its thread.
  auto finalised = co_await database.pool.run([&](SQLite::Database&) -> base::Result<void> {
    raw.reset();
    return base::ok();
  });
  check(std::move(finalised));
  times.report(state, {{"store", "raw"}, {"direct", "raw"}, {"hop", "raw"}});
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertReceived(benchmark::State& state) {
  Database database;
  block(insert_rounds(state, database));
}
BENCHMARK(BM_InsertReceived)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The hop alone: a function that does nothing, run on the pool's connection by a task on the
// loop, one call after another.
rt::Task<void> hop_rounds(benchmark::State& state, Database& database) {
  for (auto _ : state) {
    const auto start = Clock::now();
    auto hop = co_await database.pool.run(
        [](SQLite::Database&) -> base::Result<void> { return base::ok(); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    check(std::move(hop));
  }
}

void BM_PoolHop(benchmark::State& state) {
  Database database;
  block(hop_rounds(state, database));
}
BENCHMARK(BM_PoolHop)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The hop around a function that keeps the connection's thread busy for the argument's
// microseconds (as a history page does), so that the loop's thread has slept that long when the
// result comes back: "trip_us" is the round trip, "job_us" the function's own time, and
// "hop_us" the rest, against "empty_us", an empty round trip right after it.
rt::Task<void> busy_hop_rounds(benchmark::State& state, Database& database) {
  const auto busy = std::chrono::microseconds(state.range(0));
  PathTimes times;
  for (auto _ : state) {
    Clock::duration job{};
    const auto start = Clock::now();
    auto trip = co_await database.pool.run([&](SQLite::Database&) -> base::Result<void> {
      const auto job_start = Clock::now();
      while (Clock::now() - job_start < busy) {
      }
      job = Clock::now() - job_start;
      return base::ok();
    });
    times.add("trip", start);
    check(std::move(trip));
    state.SetIterationTime(times.add("hop", start + job));
    times.add("job", Clock::now() - job);
    const auto empty_start = Clock::now();
    auto empty = co_await database.pool.run(
        [](SQLite::Database&) -> base::Result<void> { return base::ok(); });
    check(std::move(empty));
    times.add("empty", empty_start);
  }
  times.report(state, {{"hop", "empty"}});
}

void BM_PoolHopAfterJob(benchmark::State& state) {
  Database database;
  block(busy_hop_rounds(state, database));
}
BENCHMARK(BM_PoolHopAfterJob)
    ->Apply(ranged)
    ->Arg(125)
    ->Arg(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Four tasks on the loop calling the pool side by side, an empty function each time: the
// connections' threads complete calls while the loop's thread starts and resumes others. The
// benchmark's time is that of 4 x 250 calls; items are calls.
constexpr int kSideBySide = 4;
constexpr int kCallsEach = 250;

rt::Task<void> calls_in_a_row(Database& database) {
  for (int i = 0; i < kCallsEach; ++i) {
    auto hop = co_await database.pool.run(
        [](SQLite::Database&) -> base::Result<void> { return base::ok(); });
    check(std::move(hop));
  }
}

rt::Task<void> side_by_side(Database& database) {
  std::vector<rt::JoinHandle<void>> callers;
  for (int i = 0; i < kSideBySide; ++i) {
    callers.push_back(rt::spawn(tessarin_bench::loop().executor(), calls_in_a_row(database)));
  }
  for (auto& caller : callers) {
    if (!co_await caller.join()) throw std::runtime_error("a caller did not finish");
  }
}

void BM_PoolHopsSideBySide(benchmark::State& state) {
  Database database;
  for (auto _ : state) block(side_by_side(database));
  state.SetItemsProcessed(state.iterations() * kSideBySide * kCallsEach);
}
BENCHMARK(BM_PoolHopsSideBySide)->Apply(ranged)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Batches of 1000 received messages, each batch in one transaction.
constexpr int kBatch = 1000;

void BM_InsertReceivedBatch(benchmark::State& state) {
  Database database;
  std::int64_t n = 0;
  for (auto _ : state) {
    check(block(database.pool.transaction([&](SQLite::Database& conn) -> base::Result<void> {
      for (int i = 0; i < kBatch; ++i) message::insert_message(conn, kAccount, received(n++));
      return base::ok();
    })));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertReceivedBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InsertReceivedBatchRaw(benchmark::State& state) {
  Database database;
  const std::string meta = message::media_meta_json(received(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    check(block(database.pool.transaction([&](SQLite::Database& conn) -> base::Result<void> {
      RawInsert raw(conn);
      for (int i = 0; i < kBatch; ++i) raw.insert(received(n++), meta);
      return base::ok();
    })));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertReceivedBatchRaw)->UseRealTime()->Unit(benchmark::kMillisecond);

// One database of a million received messages in 100 chats, made once for the page benchmarks.
Database& million() {
  static std::unique_ptr<Database> database = [] {
    auto made = std::make_unique<Database>();
    const std::string meta = message::media_meta_json(received(0));
    for (std::int64_t start = 0; start < kMillion; start += 100'000) {
      check(block(made->pool.transaction([&](SQLite::Database& conn) -> base::Result<void> {
        RawInsert raw(conn);
        for (std::int64_t n = start; n < start + 100'000; ++n) raw.insert(received(n), meta);
        return base::ok();
      })));
    }
    // As at every start of the application, the write-ahead log is checkpointed.
    check(block(made->pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      return base::ok();
    })));
    return made;
  }();
  return *database;
}

// The page before a message in the middle of a chat of 10000 messages; four messages share a
// second, so the anchor's time has neighbours on both sides.
const XmppMessage& anchor() {
  static const XmppMessage m = received(kMillion / 2 + 2 * kChats);
  return m;
}

// Steps the page's statement without mapping the rows: `columns` is the plain stored columns
// (the raw limit) or the store's select list (the store's SQL alone).
class PageSql {
 public:
  PageSql(SQLite::Database& conn, const std::string& columns)
      : query_(conn, "SELECT " + columns +
                         " FROM messages WHERE account = ?1 AND chat_id = ?2"
                         " AND attached_to = '' AND (ts < ?3 OR (ts = ?3 AND rowid < (SELECT rowid"
                         " FROM messages WHERE account = ?1 AND uid = ?4)))"
                         " ORDER BY ts DESC, rowid DESC LIMIT ?5") {}

  void step(std::int64_t limit) {
    query_.reset();
    db::sql::bind(query_, kAccount, anchor().chat_id.str(), anchor().timestamp_unix, anchor().id,
                  limit);
    std::int64_t rows = 0;
    while (query_.executeStep()) {
      benchmark::DoNotOptimize(query_.getColumn(5).getText());
      ++rows;
    }
    if (rows != limit) throw std::runtime_error("short page");
  }

 private:
  SQLite::Statement query_;
};

const char* const kPlainColumns =
    "uid, chat_id, sender, sender_name, occupant_id, body, ts, is_outgoing, edited,"
    " stanza_id, origin_id, reply_to_id, reply_to_text, send_status, read_receipt,"
    " msg_type, encryption_state, encryption_mode, media_url, media_meta, mentions,"
    " retracted, retracted_by, retraction_reason, is_client_feedback, feedback_kind,"
    " feedback_severity, feedback_action_target";

// The page before a message in the middle of a chat of 10000 messages, four ways in each
// iteration: through the pool, awaited by a task on the loop ("store", the benchmark's time);
// mapped on the pool's connection without the hop ("mapped"); the store's statement alone
// ("sql", the limit of the store); the plain columns ("raw"). The first path of an iteration
// finds the pages and the records' memory colder than those after it, so the order turns from
// one iteration to the next: the store goes first every other time, and the three on the
// connection take turns at leading.
rt::Task<void> page_rounds(benchmark::State& state, Database& database) {
  const std::int64_t limit = state.range(0);
  const message::PageAnchor page{anchor().timestamp_unix, anchor().id, limit};
  const std::string chat = anchor().chat_id.str();
  PathTimes times;
  std::optional<PageSql> store_sql;
  std::optional<PageSql> raw_sql;
  std::int64_t turn = 0;
  const auto through_pool = [&]() -> rt::Task<double> {
    const auto start = Clock::now();
    auto load = message::load_messages_before(database.pool, kAccount, chat, page);
    auto messages = check(co_await std::move(load));
    const double seconds = times.add("store", start);
    if (messages.size() != static_cast<std::size_t>(limit)) throw std::runtime_error("short page");
    benchmark::DoNotOptimize(messages);
    co_return seconds;
  };
  const auto on_connection = [&]() -> rt::Task<void> {
    auto ran = co_await database.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      if (!store_sql) store_sql.emplace(conn, message::MESSAGE_COLUMNS);
      if (!raw_sql) raw_sql.emplace(conn, kPlainColumns);
      const auto mapped_path = [&] {
        const auto start = Clock::now();
        auto mapped = message::load_messages_before(conn, kAccount, chat, page);
        times.add("mapped", start);
        benchmark::DoNotOptimize(mapped);
      };
      const auto sql_path = [&] {
        const auto start = Clock::now();
        store_sql->step(limit);
        times.add("sql", start);
      };
      const auto raw_path = [&] {
        const auto start = Clock::now();
        raw_sql->step(limit);
        times.add("raw", start);
      };
      switch (turn % 3) {
        case 0:
          mapped_path();
          sql_path();
          raw_path();
          break;
        case 1:
          sql_path();
          raw_path();
          mapped_path();
          break;
        default:
          raw_path();
          mapped_path();
          sql_path();
      }
      return base::ok();
    });
    check(std::move(ran));
  };
  for (auto _ : state) {
    double seconds = 0;
    // Named: GCC 12 destroys a temporary task of a co_await expression twice.
    auto store_round = through_pool();
    auto connection_round = on_connection();
    if (turn % 2 == 0) {
      seconds = co_await std::move(store_round);
      co_await std::move(connection_round);
    } else {
      co_await std::move(connection_round);
      seconds = co_await std::move(store_round);
    }
    state.SetIterationTime(seconds);
    ++turn;
  }
  auto finalised = co_await database.pool.run([&](SQLite::Database&) -> base::Result<void> {
    store_sql.reset();
    raw_sql.reset();
    return base::ok();
  });
  check(std::move(finalised));
  times.report(state, {{"store", "sql"}, {"store", "raw"}, {"mapped", "sql"}, {"sql", "raw"}});
}

void BM_HistoryPage(benchmark::State& state) {
  Database& database = million();
  block(page_rounds(state, database));
}
BENCHMARK(BM_HistoryPage)
    ->Apply(ranged)
    ->Arg(50)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
