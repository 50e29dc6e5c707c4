// Reader photos of a history page on a real database file: 200 messages, each read by 3 of 60
// contacts, each contact showing an image of its own (4 KiB). resolve_reader_photos (from the
// event loop, and on a held connection as the page loads call it) is timed against the same two
// statements stepped through raw SQLite plus one stat per file, in the same iteration (counters
// "<path>_us" and "store/raw"). The cache files exist (an earlier call wrote them) and so do
// their centred copies: the state of a page shown before. Run with --benchmark_repetitions=5 for
// ranges (the "min" and "max" rows).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;
namespace avatar = tessarin_data::db::avatar;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;

using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::ranged;
using tessarin_bench::Scratch;

const std::string kAccount = "me@example.org";
constexpr int kReaders = 60;
constexpr int kPage = 200;

constexpr const char* kFill = R"(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59)
INSERT INTO avatars (hash, mime, data)
SELECT printf('%040x', i), 'image/png', x'89504E470D0A1A0A' || randomblob(4088) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59)
INSERT INTO entity_avatar (account, jid, hash)
SELECT 'me@example.org', 'reader' || i || '@example.org', printf('%040x', i) FROM n;
)";

std::string reader_jid(int i) {
  return "reader" + std::to_string(i) + "@example.org";
}

// The page as the message store gives it: readers named, photos empty.
std::vector<XmppMessage> page() {
  std::vector<XmppMessage> messages;
  for (int m = 0; m < kPage; ++m) {
    XmppMessage message{.id = "uid-" + std::to_string(m),
                        .chat_id = ChatId::from_str("friend@example.org").value()};
    message.kind = "chat";
    for (int r = 0; r < 3; ++r) {
      message.readers.push_back({.id = reader_jid((m * 7 + r * 13) % kReaders)});
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

struct Database {
  Scratch scratch;
  db::Pool pool = check(block(db::open_uncached()));
  std::vector<std::string> jids;

  Database() {
    check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      conn.exec(kFill);
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      conn.exec("ANALYZE");
      return base::ok();
    })));
    for (int i = 0; i < kReaders; ++i) jids.push_back(reader_jid(i));
    // The files of a page shown before, and their centred copies.
    std::vector<XmppMessage> shown = page();
    check(block(avatar::resolve_reader_photos(pool, kAccount, shown)));
    const auto centred = avatar::avatar_cache_dir(kAccount) / "centered-v1";
    std::filesystem::create_directories(centred);
    for (const auto& entry :
         std::filesystem::directory_iterator(avatar::avatar_cache_dir(kAccount) / "original")) {
      std::filesystem::path copy = centred / entry.path().filename();
      copy.replace_extension("png");
      std::filesystem::copy_file(entry.path(), copy,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  ~Database() { block(pool.close()); }
};

Database& database() {
  static std::unique_ptr<Database> made = std::make_unique<Database>();
  return *made;
}

// The two statements of the lookup and one stat of each image's file, on the connection.
std::size_t raw_lookup(sqlite3* conn, const std::vector<std::string>& jids) {
  const std::string jid_text =
      "SELECT jid, hash FROM entity_avatar WHERE account = ? AND jid IN (" +
      db::sql::placeholders(jids.size()) + ")";
  sqlite3_stmt* by_jid = nullptr;
  sqlite3_prepare_v2(conn, jid_text.c_str(), -1, &by_jid, nullptr);
  sqlite3_bind_text(by_jid, 1, kAccount.c_str(), -1, SQLITE_STATIC);
  for (std::size_t i = 0; i < jids.size(); ++i) {
    sqlite3_bind_text(by_jid, static_cast<int>(i + 2), jids[i].c_str(), -1, SQLITE_STATIC);
  }
  std::vector<std::string> hashes;
  while (sqlite3_step(by_jid) == SQLITE_ROW) {
    hashes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(by_jid, 1)));
  }
  sqlite3_finalize(by_jid);
  const std::string hash_text = "SELECT hash, mime, data FROM avatars WHERE hash IN (" +
                                db::sql::placeholders(hashes.size()) + ")";
  sqlite3_stmt* by_hash = nullptr;
  sqlite3_prepare_v2(conn, hash_text.c_str(), -1, &by_hash, nullptr);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    sqlite3_bind_text(by_hash, static_cast<int>(i + 1), hashes[i].c_str(), -1, SQLITE_STATIC);
  }
  const std::string original = (avatar::avatar_cache_dir(kAccount) / "original").string();
  std::size_t found = 0;
  while (sqlite3_step(by_hash) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_blob(by_hash, 2));
    const std::string file =
        original + "/" + reinterpret_cast<const char*>(sqlite3_column_text(by_hash, 0)) + ".png";
    struct stat info {};
    found += ::stat(file.c_str(), &info) == 0;
  }
  sqlite3_finalize(by_hash);
  return found;
}

rt::Task<void> event_loop_rounds(benchmark::State& state, Database& data) {
  PathTimes times;
  std::size_t found = 0;
  const auto store_round = [&]() -> rt::Task<void> {
    std::vector<XmppMessage> messages = page();
    const auto start = Clock::now();
    auto resolving = avatar::resolve_reader_photos(data.pool, kAccount, messages);
    check(co_await std::move(resolving));
    state.SetIterationTime(times.add("store", start));
    if (messages.back().readers.back().photo.empty()) throw std::runtime_error("no photo");
  };
  const auto raw_round = [&]() -> rt::Task<void> {
    const auto start = Clock::now();
    auto stepped = co_await data.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      found = raw_lookup(conn.getHandle(), data.jids);
      return base::ok();
    });
    check(std::move(stepped));
    times.add("raw", start);
  };
  auto rounds = tessarin_bench::take_turns(state, store_round, raw_round);
  co_await std::move(rounds);
  if (found != kReaders) throw std::runtime_error("unexpected file count");
  times.report(state, {{"store", "raw"}});
}

// From the event loop, as the history commands call it.
void BM_ResolveReaderPhotos(benchmark::State& state) {
  block(event_loop_rounds(state, database()));
}
BENCHMARK(BM_ResolveReaderPhotos)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMicrosecond);

// On a held connection, as the page loads of the message store call it.
void BM_ResolveReaderPhotosOnConnection(benchmark::State& state) {
  Database& data = database();
  PathTimes times;
  std::size_t found = 0;
  bool store_first = true;
  for (auto _ : state) {
    check(block(data.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      std::vector<XmppMessage> messages = page();
      const auto store = [&] {
        const auto start = Clock::now();
        avatar::resolve_reader_photos(conn, kAccount, messages);
        state.SetIterationTime(times.add("store", start));
      };
      const auto raw = [&] {
        const auto start = Clock::now();
        found = raw_lookup(conn.getHandle(), data.jids);
        times.add("raw", start);
      };
      if (store_first) {
        store();
        raw();
      } else {
        raw();
        store();
      }
      return base::ok();
    })));
    store_first = !store_first;
  }
  if (found != kReaders) throw std::runtime_error("unexpected file count");
  times.report(state, {{"store", "raw"}});
}
BENCHMARK(BM_ResolveReaderPhotosOnConnection)
    ->Apply(ranged)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
