// The opening of the write pool as each start of the application pays it, on real files in a
// temporary directory: a first start on an empty data directory, and the restart of a migrated
// database holding N chats with messages (every restart runs the repair pass over them).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;
using std::filesystem::path;

using tessarin_bench::block;
using tessarin_bench::Scratch;

db::Pool open_pool() {
  auto pool = block(db::open_uncached());
  if (!pool) throw std::runtime_error(pool.error().to_string());
  return *pool;
}

// One account with `chats` one-to-one chats of ten messages each.
void fill(const db::Pool& pool, int chats) {
  auto filled = block(pool.transaction([&](SQLite::Database& conn) -> base::Result<void> {
    db::sql::execute(conn, "INSERT INTO accounts (jid) VALUES ('me@example.org')");
    for (int chat = 0; chat < chats; ++chat) {
      const std::string id = "contact" + std::to_string(chat) + "@example.org";
      for (int n = 0; n < 10; ++n) {
        db::sql::execute(conn,
                         "INSERT INTO messages (account, uid, chat_id, body, ts)"
                         " VALUES ('me@example.org', ?1, ?2, 'hello there', ?3)",
                         id + "-" + std::to_string(n), id, std::int64_t{1'700'000'000 + n});
      }
    }
    return base::ok();
  }));
  if (!filled) throw std::runtime_error(filled.error().to_string());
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

void BM_Restart(benchmark::State& state) {
  Scratch scratch;
  {
    db::Pool pool = open_pool();
    fill(pool, static_cast<int>(state.range(0)));
    block(pool.close());
  }
  for (auto _ : state) {
    auto checkpoint = block(db::checkpoint_truncate());
    if (!checkpoint) throw std::runtime_error(checkpoint.error().to_string());
    db::Pool pool = open_pool();
    state.PauseTiming();
    block(pool.close());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Restart)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
