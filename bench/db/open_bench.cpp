// The opening of the write pool as each start of the application pays it, on real files in a
// temporary directory: a first start on an empty data directory, and the restart of a migrated
// database holding one million messages in N chats (every restart runs the repair pass over
// them).
//
// A restart is timed three ways in each iteration: the whole restart (the write-ahead-log
// checkpoint, then the opening with its ledger check, the repair pass and the legacy import:
// "restart"), the repair pass alone on a pool that only opens connections ("repair"), and the
// reads that the derivation of every chat's row needs at least, as one statement on a fresh
// connection ("floor": for each chat its newest top-level message and its unread count). Each
// starts on a new connection with the file in the system's cache, as a restart does. Run with
// --benchmark_repetitions=5 for ranges (the "min" and "max" rows).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;
using std::filesystem::path;

using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::ranged;
using tessarin_bench::Scratch;

const std::string kAccount = "me@example.org";
constexpr std::int64_t kMillion = 1'000'000;

db::Pool open_pool() {
  return check(block(db::open_uncached()));
}

// One account with one million messages in `chats` one-to-one chats (none for 0 chats), in the
// order they arrived: message n belongs to chat n % chats, four messages share each second and
// every third one is outgoing. The first opening makes the chats' rows; then every tenth chat
// is left with its six newest messages unread and the others are read up to their newest.
void fill(int chats) {
  db::Pool pool = open_pool();
  check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
    db::sql::execute(conn, "INSERT INTO accounts (jid) VALUES (?1)", kAccount);
    if (chats == 0) return base::ok();
    conn.exec("PRAGMA cache_size = -262144");
    SQLite::Statement insert(conn,
                             "INSERT INTO messages (account, uid, chat_id, sender, body, ts,"
                             " is_outgoing, stanza_id, origin_id, msg_type, encryption_state)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'Text', 'Plaintext')");
    for (std::int64_t start = 0; start < kMillion; start += 100'000) {
      conn.exec("BEGIN");
      for (std::int64_t n = start; n < start + 100'000; ++n) {
        const std::string chat = "contact" + std::to_string(n % chats) + "@example.org";
        const bool outgoing = n % 3 == 0;
        insert.reset();
        db::sql::bind(insert, kAccount, "uid-" + std::to_string(n), chat,
                      outgoing ? kAccount : chat,
                      "hello there, this is message " + std::to_string(n),
                      std::int64_t{1'700'000'000} + n / 4, outgoing, "stanza-" + std::to_string(n),
                      "origin-" + std::to_string(n));
        insert.exec();
      }
      conn.exec("COMMIT");
    }
    conn.exec("PRAGMA cache_size = -2000");
    return base::ok();
  })));
  block(pool.close());
  // The repair pass of this opening makes the chats' rows.
  pool = open_pool();
  check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
    SQLite::Statement read_up_to(
        conn,
        "UPDATE chats SET last_read_ts = COALESCE((SELECT ts FROM messages WHERE account = ?1"
        " AND chat_id = ?2 ORDER BY ts DESC LIMIT 1 OFFSET ?3), 0) WHERE account = ?1 AND id = ?2");
    conn.exec("BEGIN");
    for (int chat = 0; chat < chats; ++chat) {
      read_up_to.reset();
      db::sql::bind(read_up_to, kAccount, "contact" + std::to_string(chat) + "@example.org",
                    chat % 10 == 0 ? 6 : 0);
      read_up_to.exec();
    }
    conn.exec("COMMIT");
    return base::ok();
  })));
  block(pool.close());
  // This one writes the recounts, as the first start after reading would; restarts after it
  // find every row as derived.
  pool = open_pool();
  block(pool.close());
  check(block(db::checkpoint_truncate()));
}

void BM_FirstStart(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Scratch scratch;
      state.ResumeTiming();
      db::Pool pool = open_pool();
      state.PauseTiming();
      block(pool.close());
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstStart)->Unit(benchmark::kMillisecond);

// The reads of the derivation: every chat id with a message (one index seek per chat), its
// newest top-level, non-feedback message and its unread count.
constexpr const char* kFloorSql =
    "WITH RECURSIVE ids(chat_id) AS ("
    " SELECT (SELECT MIN(chat_id) FROM messages WHERE account = ?1 AND chat_id > '')"
    " UNION ALL SELECT (SELECT MIN(chat_id) FROM messages WHERE account = ?1"
    " AND chat_id > ids.chat_id) FROM ids WHERE ids.chat_id IS NOT NULL)"
    " SELECT ids.chat_id, newest.body, newest.ts, newest.msg_type,"
    " (SELECT COUNT(*) FROM messages m WHERE m.account = ?1 AND m.chat_id = ids.chat_id"
    " AND m.is_outgoing = 0 AND m.ts > COALESCE(chats.last_read_ts, 0) AND m.attached_to = ''"
    " AND m.is_client_feedback = 0 AND m.read_receipt != 'Read')"
    " FROM ids JOIN messages newest ON newest.rowid = (SELECT rowid FROM messages"
    " WHERE account = ?1 AND chat_id = ids.chat_id AND attached_to = ''"
    " AND is_client_feedback = 0 ORDER BY ts DESC, rowid DESC LIMIT 1)"
    " LEFT JOIN chats ON chats.account = ?1 AND chats.id = ids.chat_id";

// The floor's statement on a fresh connection; only the statement is timed.
std::int64_t floor_rows(const path& file, PathTimes& times) {
  auto conn = check(db::connection::open(file, db::connection::Role::Write));
  const auto start = Clock::now();
  SQLite::Statement query(conn, kFloorSql);
  db::sql::bind(query, kAccount);
  std::int64_t rows = 0;
  while (query.executeStep()) {
    benchmark::DoNotOptimize(query.getColumn(4).getInt64());
    ++rows;
  }
  times.add("floor", start);
  return rows;
}

// The database of `chats` chats, filled once per process (it takes minutes) and copied for
// every run of the benchmark.
const path& filled(int chats) {
  static tessarin_core::test_support::TempDir store;
  static std::map<int, path> made;
  auto it = made.find(chats);
  if (it == made.end()) {
    Scratch scratch;
    fill(chats);
    const path copy = store / (std::to_string(chats) + ".db");
    std::filesystem::copy_file(db::connection::database_path(tessarin_core::paths::data_dir()),
                               copy);
    it = made.emplace(chats, copy).first;
  }
  return it->second;
}

void BM_Restart(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  const path& original = filled(chats);
  Scratch scratch;
  const path file = db::connection::database_path(tessarin_core::paths::data_dir());
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::copy_file(original, file);
  PathTimes times;
  for (auto _ : state) {
    auto start = Clock::now();
    check(block(db::checkpoint_truncate()));
    db::Pool pool = open_pool();
    state.SetIterationTime(times.add("restart", start));
    block(pool.close());
    db::Pool plain = check(block(db::Pool::open({.name = "bench", .open_connection = [&] {
                                                   return db::connection::open(
                                                       file, db::connection::Role::Write);
                                                 }})));
    start = Clock::now();
    check(block(db::chat::repair_account_scoped_chats(plain)));
    times.add("repair", start);
    block(plain.close());
    const std::int64_t rows = floor_rows(file, times);
    if (rows != chats) throw std::runtime_error("floor query found " + std::to_string(rows));
  }
  times.report(state, {{"restart", "floor"}, {"repair", "floor"}});
}
BENCHMARK(BM_Restart)
    ->Apply(ranged)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
