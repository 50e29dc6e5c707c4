/*
 * Runs the pool against a real SQLite file in a temporary directory, with callers on event loops
 * and the functions on the pool's worker threads. Most of the timing is forced by latches: a
 * function that waits on one keeps its connection busy while the test queues, aborts or closes
 * around it. An empty task run with block() serves as a barrier, since it ends only after the
 * tasks spawned earlier on that loop have run up to their first wait. A latch must be released
 * before the test joins the task whose function waits on it, or the join never returns.
 */
#include "tessarin_data/db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/test_support.hpp"

namespace tessarin_data::db {
namespace {
namespace pool_test {

using rt::test_support::block_on;
using rt::test_support::eventually;
using test_support::TempDir;

// Holds the directory and the loop that the tests share. Members are destroyed in reverse order,
// so the loop goes before the directory with the database file.
class PoolTest : public ::testing::Test {
 protected:
  // The opener owns its copy of the path because it runs later, on a worker thread, once for each
  // connection that the pool opens.
  PoolOptions options(std::size_t max_connections = 4) {
    return {.name = "test",
            .open_connection =
                [file = connection::database_path(dir_.path())] {
                  return connection::open(file, connection::Role::Write);
                },
            .max_connections = max_connections};
  }

  // Throws when the pool does not open, which ends the test at once instead of letting it go on
  // without a pool.
  Pool open(PoolOptions options) {
    auto pool = block_on(loop_.executor(), Pool::open(std::move(options)));
    if (!pool) throw std::runtime_error(pool.error().to_string());
    return *pool;
  }

  template <class T>
  T block(rt::Task<T> task) {
    return block_on(loop_.executor(), std::move(task));
  }

  // Passed to run() as a plain function pointer, which is trivially destructible as
  // DatabaseFunction demands. The test must have created table t first.
  static base::Result<std::int64_t> count_rows(SQLite::Database& db) {
    return db.execAndGet("SELECT COUNT(*) FROM t").getInt64();
  }

  TempDir dir_;
  rt::Arbiter loop_{"pool-test"};
};

TEST_F(PoolTest, OpensOneConnectionAndRunsFunctionsOnWorkerThreads) {
  Pool pool = open(options());
  EXPECT_EQ(pool.size(), 1u);

  const auto caller = std::this_thread::get_id();
  auto worker = block(pool.run([&](SQLite::Database& db) -> base::Result<std::thread::id> {
    db.exec("CREATE TABLE t (x INTEGER)");
    return std::this_thread::get_id();
  }));
  ASSERT_TRUE(worker.has_value());
  EXPECT_NE(*worker, caller);

  // An SQL error is the Result's error, with SQLite's text.
  auto failed = block(pool.run([](SQLite::Database& db) -> base::Result<void> {
    // The exception leaves the function and is caught in Ticket::run, which keeps its text as the
    // error.
    db.exec("INSERT INTO missing VALUES (1)");
    return base::ok();
  }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no such table: missing");

  // Any other exception reaches the caller.
  EXPECT_THROW((void)block(pool.run(
                   [](SQLite::Database&) -> base::Result<void> { throw std::logic_error("bug"); })),
               std::logic_error);
  EXPECT_EQ(block(pool.run(count_rows)).value(), 0);

  // One caller running job after job is served by the one connection: the next job never
  // finds the previous one's connection still busy.
  auto one_after_another = [](Pool pool) -> rt::Task<void> {
    // The worker counts itself idle before it resumes the caller, so the next enqueue() sees one
    // queued ticket for one idle worker and spawns nothing. Were it counted afterwards, some of
    // the 500 rounds could open a second connection.
    for (int i = 0; i < 500; ++i) {
      auto done = co_await pool.run([](SQLite::Database&) -> base::Result<void> { return {}; });
      EXPECT_TRUE(done.has_value());
    }
  };
  block(one_after_another(pool));
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, FailsToOpenWithTheErrorOfItsFirstConnection) {
  // Pool::open runs an empty function first. The worker whose connection fails to open hands the
  // error to the ticket at the front of the queue, which is that one.
  auto pool = block(Pool::open({.name = "test", .open_connection = [] {
                                  return connection::open("/proc/no/such/dir/tessarin.db",
                                                          connection::Role::Write);
                                }}));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(), "open sqlite db");
}

TEST_F(PoolTest, TransactionsCommitValuesAndRollBackErrorsAndThrows) {
  Pool pool = open(options());
  ASSERT_TRUE(block(pool.run([](SQLite::Database& db) -> base::Result<void> {
                db.exec("CREATE TABLE t (x INTEGER)");
                return base::ok();
              })).has_value());
  // Makes a function that inserts a row and then succeeds or fails. It refers to the caller's
  // bool, which must therefore outlive the run.
  const auto insert_then = [](const bool& succeed) {
    return [&succeed](SQLite::Database& db) -> base::Result<void> {
      db.exec("INSERT INTO t VALUES (1)");
      if (!succeed) return base::fail("no");
      return base::ok();
    };
  };
  const bool yes = true, no = false;

  EXPECT_TRUE(block(pool.transaction(insert_then(yes))).has_value());
  EXPECT_FALSE(block(pool.transaction(insert_then(no))).has_value());
  EXPECT_THROW((void)block(pool.transaction([](SQLite::Database& db) -> base::Result<void> {
                 db.exec("INSERT INTO t VALUES (1)");
                 throw std::logic_error("bug");
               })),
               std::logic_error);
  // Three inserts were made, and only the first was committed; the error and the exception each
  // took their row back.
  EXPECT_EQ(block(pool.run(count_rows)).value(), 1);

  // The write lock is taken at the start: another connection cannot begin writing meanwhile.
  auto locked = block(pool.transaction([&](SQLite::Database&) -> base::Result<bool> {
    // Opened outside the pool, so it does not take turns at the write gate and meets SQLite's own
    // lock. The surrounding transaction has written nothing yet: BEGIN IMMEDIATE alone must hold
    // the lock.
    SQLite::Database other(connection::database_path(dir_.path()), SQLite::OPEN_READWRITE);
    try {
      other.exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
      // Any error other than a busy database gives false and fails the test.
      return e.getErrorCode() == SQLITE_BUSY;
    }
    return false;
  }));
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(*locked);
}

TEST_F(PoolTest, RollsBackATransactionLeftOpenBeforeTheNextUser) {
  // With a single connection, the next function is bound to get the one that was left in a
  // transaction.
  Pool pool = open(options(1));
  ASSERT_TRUE(block(pool.run([](SQLite::Database& db) -> base::Result<void> {
                // The table is created before BEGIN and survives the roll-back; only the row is
                // lost. That lets count_rows below give 0 rather than fail on a missing table.
                db.exec("CREATE TABLE t (x INTEGER); BEGIN; INSERT INTO t VALUES (1);");
                return base::ok();
              })).has_value());
  auto autocommit = block(pool.run([](SQLite::Database& db) -> base::Result<bool> {
    return sqlite3_get_autocommit(db.getHandle()) != 0;
  }));
  ASSERT_TRUE(autocommit.has_value());
  EXPECT_TRUE(*autocommit);
  EXPECT_EQ(block(pool.run(count_rows)).value(), 0);
}

TEST_F(PoolTest, OpensUpToItsMaximumAndTimesOutWhenAllAreBusy) {
  PoolOptions opts = options(2);
  // This limit also covers callers waiting for a new connection to open, such as the check in
  // Pool::open and the second holder below, so it cannot be made arbitrarily short.
  opts.acquire_timeout = std::chrono::milliseconds(1000);
  Pool pool = open(std::move(opts));

  std::latch release(1);
  std::atomic<int> running = 0;
  // Takes a connection and keeps it until the latch is released.
  auto hold = [&]() -> rt::Task<base::Result<void>> {
    co_return co_await pool.run([&](SQLite::Database&) -> base::Result<void> {
      ++running;
      release.wait();
      return base::ok();
    });
  };
  auto first = rt::spawn(loop_.executor(), hold());
  auto second = rt::spawn(loop_.executor(), hold());
  // Both connections must be busy before the third call, or it would simply be served.
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  EXPECT_EQ(pool.size(), 2u);

  // Both connections are taken and the maximum is reached, so no worker is spawned; the ticket
  // stays queued until its timer gives it up after 1000 ms.
  auto third = block(pool.run([](SQLite::Database&) -> base::Result<void> { return base::ok(); }));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), kPoolTimedOut);

  release.count_down();
  EXPECT_TRUE(block(first.join()).has_value());
  EXPECT_TRUE(block(second.join()).has_value());
  // Connections opened on demand are kept after the load has gone.
  EXPECT_EQ(pool.size(), 2u);
}

// Callers on two loops keep handing functions to three connections, whose workers go to sleep
// and are woken in between: every call is served, by at most the maximum of connections.
TEST_F(PoolTest, CallersOnSeveralLoopsAreAllServed) {
  Pool pool = open(options(3));
  rt::Arbiter other_loop("pool-test-other");
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  // Takes the pool by value, so each coroutine has its own handle in its frame; the counters are
  // reached through the closure, which outlives the joins below.
  auto calls = [&](Pool pool) -> rt::Task<int> {
    int served = 0;
    for (int i = 0; i < 200; ++i) {
      auto done = co_await pool.run([&](SQLite::Database&) -> base::Result<void> {
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
        // once another thread has recorded at least `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --running;
        return base::ok();
      });
      if (done) ++served;
    }
    co_return served;
  };
  std::vector<rt::JoinHandle<int>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(
        rt::spawn(i % 2 == 0 ? loop_.executor() : other_loop.executor(), calls(pool)));
  }
  // A wake-up lost between a caller and a sleeping worker would leave a call to time out and bring
  // the count below 200.
  for (auto& caller : callers) EXPECT_EQ(block(caller.join()).value(), 200);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(pool.size(), 3u);
}

TEST_F(PoolTest, WaitingCallersAreServedInArrivalOrder) {
  Pool pool = open(options(1));
  std::latch release(1);
  std::atomic<bool> holding = false;
  std::mutex mutex;
  std::vector<int> order;

  auto holder = rt::spawn(loop_.executor(), pool.run([&](SQLite::Database&) -> base::Result<void> {
    holding = true;
    release.wait();
    return base::ok();
  }));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::vector<rt::JoinHandle<base::Result<void>>> waiters;
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value, because the loop has moved on by the time the function runs.
    waiters.push_back(
        rt::spawn(loop_.executor(), pool.run([&, i](SQLite::Database&) -> base::Result<void> {
          std::lock_guard lock(mutex);
          order.push_back(i);
          return base::ok();
        })));
  }
  // Let every waiter reach the queue before the connection comes free.
  block([]() -> rt::Task<void> { co_return; }());
  release.count_down();
  for (auto& waiter : waiters) EXPECT_TRUE(block(waiter.join()).has_value());
  EXPECT_TRUE(block(holder.join()).has_value());
  // All five waited behind the holder on one connection, so the order of the functions is the
  // order of the queue.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(PoolTest, AbortStopsAQueuedCallButWaitsForARunningOne) {
  Pool pool = open(options(1));
  std::latch release(1);
  std::atomic<bool> started = false;
  std::atomic<bool> queued_ran = false;

  // Named: the coroutine reaches its captures through the closure, which must outlive it.
  auto write = [&]() -> rt::Task<std::string> {
    // The function writes to this string from the worker's thread. If the abort destroyed the
    // frame while the function ran, the write would hit freed memory.
    std::string written;  // lives in this coroutine's frame
    auto ran = co_await pool.run([&](SQLite::Database&) -> base::Result<void> {
      started = true;
      release.wait();
      written = "done";
      return base::ok();
    });
    co_return ran ? written : ran.error().message();
  };
  auto running = rt::spawn(loop_.executor(), write());
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto queued = rt::spawn(loop_.executor(), pool.run([&](SQLite::Database&) -> base::Result<void> {
    queued_ran = true;
    return base::ok();
  }));
  block([]() -> rt::Task<void> { co_return; }());

  // The ticket is still queued, so the cancellation gives it up and the caller is resumed without
  // the connection coming free.
  queued.abort();
  auto queued_result = block(queued.join());
  ASSERT_FALSE(queued_result.has_value());
  EXPECT_TRUE(queued_result.error().is_cancelled());

  // The ticket is already running, so give_up() leaves it alone and the caller stays suspended
  // until the function ends.
  running.abort();
  release.count_down();
  // The abort takes effect only at a later suspension, so the task may still give its value or end
  // as cancelled; both are accepted.
  auto running_result = block(running.join());
  // The function ran to its end before the task went on.
  if (running_result) {
    EXPECT_EQ(*running_result, "done");
  }
  EXPECT_FALSE(queued_ran.load());
  // The given-up ticket is still in the queue until the worker takes it; start() refuses it and
  // the worker goes on to this call.
  EXPECT_TRUE(block(pool.run([](SQLite::Database&) -> base::Result<void> {
                return base::ok();
              })).has_value());
}

// A caller's loop goes away while its call is still pending: queued, running, or ended with
// the caller not yet resumed. The caller's coroutine is destroyed with the loop in every case,
// nothing throws, and the pool serves others afterwards.
TEST_F(PoolTest, ALoopTornDownUnderAPendingCallDestroysTheCaller) {
  // Where the caller's ticket stands when its loop stops: behind the holder, inside its function,
  // or finished with a completion that the stopped loop no longer delivers.
  enum class At { Queued, Running, Ended };
  for (At at : {At::Queued, At::Running, At::Ended}) {
    SCOPED_TRACE(static_cast<int>(at));
    Pool pool = open(options(1));
    std::latch release(1);
    std::atomic<bool> running = false;
    std::atomic<bool> destroyed = false;
    // Lives in the caller's coroutine frame, so the flag shows that the frame was really destroyed
    // and not leaked.
    struct SetOnDestroy {
      std::atomic<bool>& flag;
      ~SetOnDestroy() { flag = true; }
    };
    // Holds the only connection while the caller waits in the queue.
    auto holding =
        rt::spawn(loop_.executor(), pool.run([&](SQLite::Database&) -> base::Result<void> {
          if (at == At::Queued) release.wait();
          return base::ok();
        }));
    // In the other two cases the holder must be done first, so that the caller gets the
    // connection.
    if (at != At::Queued) {
      ASSERT_TRUE(block(holding.join()).has_value());
    }
    // Declared outside the block because the thread has to start before the loop is destroyed and
    // can be joined only after that.
    std::optional<std::thread> releasing;
    {
      rt::Arbiter caller_loop("pool-caller");
      auto call = [&]() -> rt::Task<void> {
        SetOnDestroy mark{destroyed};
        (void)co_await pool.run([&](SQLite::Database&) -> base::Result<void> {
          running = true;
          if (at != At::Queued) release.wait();
          return base::ok();
        });
      };
      rt::spawn_detached(caller_loop.executor(), call());
      if (at == At::Queued) {
        // The call has run up to its wait once a later task on its loop runs.
        block_on(caller_loop.executor(), []() -> rt::Task<void> { co_return; }());
      } else {
        ASSERT_TRUE(eventually([&] { return running.load(); }));
      }
      // Once stopped and joined, the loop cannot resume the caller; the coroutine is left for the
      // loop's destructor at the end of this block.
      caller_loop.stop();
      caller_loop.join();
      // When queued, this frees the holder, and the worker may then either start the caller's
      // ticket or find it abandoned by the loop's destruction. When ended, it lets the caller's
      // function finish. A running function must stay blocked until the destruction below is about
      // to begin.
      if (at != At::Running) release.count_down();
      if (at == At::Ended) {
        // The only connection serves this next call after it has ended the caller's.
        ASSERT_TRUE(block(pool.run([](SQLite::Database&) -> base::Result<void> {
                      return base::ok();
                    })).has_value());
      }
      // The loop's end waits for the running function, which this thread lets end.
      if (at == At::Running) releasing.emplace([&] { release.count_down(); });
    }
    // The thread uses the latch, so it must end before the latch goes out of scope.
    if (releasing) releasing->join();
    EXPECT_TRUE(destroyed);
    // The holder's function refers to this round's latch and must be over before the next round.
    if (at == At::Queued) (void)block(holding.join());
    EXPECT_TRUE(block(pool.run([](SQLite::Database&) -> base::Result<void> {
                  return base::ok();
                })).has_value());
  }
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterCallsAndClosesTheConnections) {
  Pool pool = open(options(1));
  std::latch release(1);
  std::atomic<bool> holding = false;
  auto holder = rt::spawn(loop_.executor(), pool.run([&](SQLite::Database&) -> base::Result<void> {
    holding = true;
    release.wait();
    return base::ok();
  }));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto waiter =
      rt::spawn(loop_.executor(),
                pool.run([](SQLite::Database&) -> base::Result<void> { return base::ok(); }));
  // The waiter has to be in the queue before the pool closes; a call made afterwards is refused on
  // another path, which is checked at the end.
  block([]() -> rt::Task<void> { co_return; }());

  // Spawned rather than waited for: close() returns only after the holder's function has ended,
  // and that needs the release further down.
  auto closing = rt::spawn(loop_.executor(), pool.close());
  // shut() fails the queued tickets before the workers are joined, so this returns while the
  // connection is still held.
  auto waited = block(waiter.join());
  // The outer result is the task's, which ended normally; the inner one is that of run().
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error().message(), kPoolClosed);

  release.count_down();
  // Closing does not interrupt a function that has started: its caller still gets the result.
  EXPECT_TRUE(block(holder.join()).has_value());
  EXPECT_TRUE(block(closing.join()).has_value());
  EXPECT_TRUE(pool.is_closed());
  EXPECT_EQ(pool.size(), 0u);
  auto later = block(pool.run([](SQLite::Database&) -> base::Result<void> { return base::ok(); }));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), kPoolClosed);
}

// Stops its actor from a continuation, then runs a function held until `release`.
struct StopAndRun {
  std::latch* started;
  std::latch* release;
};

// An actor that is stopped while its handler waits for a pool function. It notes its steps in a
// journal that outlives it, which shows whether it was destroyed too early.
class StoppingStore : public rt::Actor<StoppingStore> {
 public:
  StoppingStore(Pool pool, std::shared_ptr<rt::test_support::Journal> journal)
      : pool_(std::move(pool)), journal_(std::move(journal)) {}
  ~StoppingStore() { journal_->add("destroyed"); }

  void stopped(Context&) { journal_->add("stopped"); }

  rt::Task<void> handle(StopAndRun message, Context& ctx) {
    // Asks for the stop while this handler still has work to do; the handler itself goes on to the
    // call below.
    ctx.stop();
    // The frame's own copy, so that a wrong order is read back rather than crashing.
    std::shared_ptr<rt::test_support::Journal> journal = journal_;
    // Holds the actor's executor until the function runs, so that the stop finds it running.
    rt::spawn_detached(ctx.executor(), [](std::latch& started) -> rt::Task<void> {
      // The latch comes as a parameter and not as a capture: the closure is a temporary that is
      // gone once this statement ends, while the reference in the frame stays valid.
      started.wait();
      co_return;
    }(*message.started));
    auto ran = co_await pool_.run([&](SQLite::Database&) -> base::Result<void> {
      journal->add("function started");
      // Frees the executor, which is blocked in the detached task, only once the function is on
      // its connection.
      message.started->count_down();
      message.release->wait();
      return base::ok();
    });
    // A failed run puts its error text here, so that the comparison of the journal shows it.
    journal->add(ran ? "resumed" : ran.error().message());
    co_await rt::sleep(std::chrono::hours(1));  // the stop takes effect here
    journal->add("not reached");
  }

 private:
  Pool pool_;
  std::shared_ptr<rt::test_support::Journal> journal_;
};

TEST_F(PoolTest, ActorStoppedByAContinuationLivesUntilItsFunctionHasEnded) {
  Pool pool = open(options(1));
  auto journal = std::make_shared<rt::test_support::Journal>();
  std::latch started(1);
  std::latch release(1);
  auto store = rt::start<StoppingStore>(loop_.executor(), pool, journal);
  auto stopping = rt::spawn(loop_.executor(), store.send(StopAndRun{&started, &release}));
  // The first entry is written by the function itself, so the release comes only after it has
  // started.
  ASSERT_TRUE(eventually([&] { return !journal->entries().empty(); }));
  release.count_down();
  // The handler never finishes, so the sender gets an error in place of a reply.
  EXPECT_EQ(block(stopping.join()).value().error().message(), rt::kStoppedBeforeReply);
  // The actor ends on the loop in its own time, so the test waits for all four entries before it
  // compares their order.
  ASSERT_TRUE(eventually([&] { return journal->entries().size() >= 4; }));
  // "resumed" before "stopped" and "destroyed" is the point: the actor outlived the function that
  // its suspended handler was waiting for.
  EXPECT_EQ(journal->entries(),
            (std::vector<std::string>{"function started", "resumed", "stopped", "destroyed"}));
}

}  // namespace pool_test
}  // namespace
}  // namespace tessarin_data::db
