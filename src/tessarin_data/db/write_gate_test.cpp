#include "tessarin_data/db/write_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_data/db/test_support.hpp"

namespace tessarin_data::db {
namespace {
namespace write_gate_test {

using namespace std::chrono_literals;
using rt::test_support::block_on;
using rt::test_support::eventually;
using test_support::TempDir;

// A busy handler in place of the busy time-out, for counting SQLite's waits: it waits as the
// default one does at first (1 ms), for up to about 10 s.
int count_busy_wait(void* calls, int tries) {
  ++*static_cast<std::atomic<int>*>(calls);
  sqlite3_sleep(1);
  return tries < 10'000 ? 1 : 0;
}

base::Result<void> insert_row(SQLite::Database& db) {
  sql::execute(db, "INSERT INTO t (x) VALUES (1)");
  return base::ok();
}

class WriteGateTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::open_database(dir_).exec("CREATE TABLE t (x INTEGER)"); }

  // A pool of 4 write connections whose busy time-out is `busy_timeout`.
  Pool open(std::chrono::milliseconds busy_timeout = connection::kBusyTimeout) {
    auto pool = block(Pool::open(
        {.name = "gate",
         .open_connection = [file = connection::database_path(dir_.path()), busy_timeout] {
           auto db = connection::open(file, connection::Role::Write);
           if (db) db->setBusyTimeout(static_cast<int>(busy_timeout.count()));
           return db;
         }}));
    if (!pool) throw std::runtime_error(pool.error().to_string());
    return *pool;
  }

  // Opens all 4 connections of `pool` (four functions hold them at once) and makes each count
  // its busy handler's calls in `busy_waits_`.
  void count_busy_waits(const Pool& pool) {
    std::latch all_held(4);
    std::vector<rt::JoinHandle<base::Result<void>>> holders;
    for (int i = 0; i < 4; ++i) {
      holders.push_back(
          rt::spawn(loop_.executor(), pool.run([&](SQLite::Database& db) -> base::Result<void> {
            sqlite3_busy_handler(db.getHandle(), count_busy_wait, &busy_waits_);
            all_held.arrive_and_wait();
            return base::ok();
          })));
    }
    for (auto& holder : holders) ASSERT_TRUE(block(holder.join()).has_value());
    ASSERT_EQ(pool.size(), 4u);
  }

  std::int64_t rows() {
    return test_support::open_database(dir_).execAndGet("SELECT COUNT(*) FROM t").getInt64();
  }

  template <class T>
  T block(rt::Task<T> task) {
    return block_on(loop_.executor(), std::move(task), 60s);
  }

  TempDir dir_;
  rt::Arbiter loop_{"gate-test"};
  std::atomic<int> busy_waits_{0};
};

// Callers on two loops race transactions of two rows and single rows written outside any
// transaction over the 4 connections: every write succeeds, and no connection ever waited in
// SQLite's busy handler for another.
TEST_F(WriteGateTest, ThePoolsWritersNeverMeetInTheBusyHandler) {
  Pool pool = open();
  count_busy_waits(pool);
  constexpr int kRounds = 150;
  auto writes = [](Pool pool) -> rt::Task<int> {
    int written = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto pair = co_await pool.transaction([](SQLite::Database& db) -> base::Result<void> {
        sql::execute(db, "INSERT INTO t (x) VALUES (1)");
        sql::execute(db, "INSERT INTO t (x) VALUES (2)");
        return base::ok();
      });
      auto single = co_await pool.run(insert_row);
      if (pair && single) ++written;
    }
    co_return written;
  };
  rt::Arbiter other_loop("gate-test-other");
  std::vector<rt::JoinHandle<int>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(
        rt::spawn(i % 2 == 0 ? loop_.executor() : other_loop.executor(), writes(pool)));
  }
  for (auto& caller : callers) EXPECT_EQ(block(caller.join()).value(), kRounds);
  EXPECT_EQ(rows(), 6 * kRounds * 3);
  EXPECT_EQ(busy_waits_.load(), 0);
}

// While one connection's transaction is open, another connection of the pool that would write
// waits at the gate for at most its busy time-out and then fails as SQLite would; reads are
// not held up.
TEST_F(WriteGateTest, AWriterWaitsAtTheGateForAtMostItsBusyTimeOut) {
  Pool pool = open(100ms);
  std::latch release(1);
  std::atomic<bool> holding = false;
  auto holder =
      rt::spawn(loop_.executor(), pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
        sql::execute(db, "INSERT INTO t (x) VALUES (1)");
        holding = true;
        release.wait();
        return base::ok();
      }));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  auto transaction = block(pool.transaction(insert_row));
  ASSERT_FALSE(transaction.has_value());
  EXPECT_EQ(transaction.error().message(), "database is locked");
  auto autocommit = block(pool.run(insert_row));
  ASSERT_FALSE(autocommit.has_value());
  EXPECT_EQ(autocommit.error().message(), "database is locked");
  auto read = block(pool.run([](SQLite::Database& db) -> base::Result<std::int64_t> {
    return sql::first(db, "SELECT COUNT(*) FROM t", [](auto& row) { return sql::integer(row, 0); })
        .value_or(-1);
  }));
  EXPECT_EQ(read.value(), 0);

  release.count_down();
  EXPECT_TRUE(block(holder.join()).has_value());
  // The failed writers left their connections fit to write.
  EXPECT_TRUE(block(pool.transaction(insert_row)).has_value());
  EXPECT_EQ(rows(), 2);
}

// A writer outside the gate, as another process would be, holds the write lock: the pool's
// writers wait for it in SQLite's busy handler, for the busy time-out, as before.
TEST_F(WriteGateTest, AWriterOutsideTheGateIsWaitedForUpToTheBusyTimeOut) {
  SQLite::Database outside = test_support::open_database(dir_);
  outside.exec("BEGIN IMMEDIATE; INSERT INTO t (x) VALUES (1)");

  Pool hasty = open(100ms);
  auto failed = block(hasty.transaction(insert_row));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "database is locked");

  // A writer of a pool with the full time-out waits in SQLite's busy handler (a counting one
  // here) and writes once the outside writer lets go.
  Pool patient = open();
  count_busy_waits(patient);
  auto waiting = rt::spawn(loop_.executor(), patient.run(insert_row));
  ASSERT_TRUE(eventually([&] { return busy_waits_.load() > 0; }));
  outside.exec("COMMIT");
  EXPECT_TRUE(block(waiting.join()).has_value());
  EXPECT_EQ(rows(), 2);
}

}  // namespace write_gate_test
}  // namespace
}  // namespace tessarin_data::db
