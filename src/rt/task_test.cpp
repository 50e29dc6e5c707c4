/*
 * Checks how tasks start, end, are aborted and share a loop. Several tests wait for a Notify that
 * proves how far a task has run, then act on it and read the outcome from join(). Destructor
 * counts show that an abort unwinds the coroutine, while a journal and counters show the order in
 * which queued work ran. The limit in block_on() turns a wake-up that never comes into an
 * exception instead of an endless wait.
 */
#include "rt/task.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "rt/arbiter.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {
namespace task_test {

using namespace std::chrono_literals;
using test_support::block_on;

Task<int> answer() {
  co_return 42;
}

Task<int> throws() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine; without it the exception would leave the
  // call itself, before spawn() had a task.
  co_return 0;
}

// Counts destructions through a reference, so the counter must outlive each task that holds one.
struct Cleanup {
  std::atomic<int>& count;
  ~Cleanup() { ++count; }
};

// Waits until aborted; counts how often its cleanup ran.
Task<void> wait_forever(std::atomic<int>& cleanups, Notify started) {
  Cleanup cleanup{cleanups};
  // Sent after `cleanup` exists, so a test that has seen this notification can expect exactly one
  // count from the abort.
  started.notify_one();
  // One hour is far beyond the 20 seconds block_on() waits by default, so a test gets past this
  // sleep only if it is cut short.
  co_await sleep(1h);
}

TEST(Task, JoinTellsFinishedFailedAndCancelledApart) {
  base::log::LogCapture::instance();
  Arbiter arbiter;
  Executor ex = arbiter.executor();

  auto finished = block_on(ex, spawn(ex, answer()).join());
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(*finished, 42);

  auto failed = block_on(ex, spawn(ex, throws()).join());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_failed());
  EXPECT_EQ(failed.error().message(), "boom");
  // Needs no polling, since the failure is logged before the slot that join() waits on is filled.
  EXPECT_TRUE(base::log::LogCapture::instance().contains("task failed: boom"));

  std::atomic<int> cleanups = 0;
  Notify started;
  auto handle = spawn(ex, wait_forever(cleanups, started));
  block_on(ex, started.notified());
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  auto cancelled = block_on(ex, handle.join());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // The coroutine unwinds before its completion fills the slot, so the count is settled once
  // join() has returned.
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(handle.is_finished());
}

// Every branch of a race sees the abort, so the race fails with all of them together.
Task<void> race_forever(Notify started) {
  using namespace boost::asio::experimental::awaitable_operators;
  started.notify_one();
  const Duration hour = 1h;
  // With || nested inside &&, the inner race's combined error becomes part of the outer one, so
  // the cancellation has to be recognised through two layers.
  co_await ((sleep(hour) || sleep(hour)) && sleep(hour));
}

TEST(Task, AnAbortDuringARaceIsACancellation) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  Notify started;
  auto handle = spawn(ex, race_forever(started));
  block_on(ex, started.notified());
  handle.abort();
  auto ended = block_on(ex, handle.join());
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().is_cancelled()) << ended.error().message();
}

TEST(Task, AbortFromAnotherThreadAndBeforeStart) {
  Arbiter arbiter;
  Arbiter other;
  std::atomic<int> cleanups = 0;
  Notify started;
  auto handle = spawn(arbiter.executor(), wait_forever(cleanups, started));
  block_on(other.executor(), started.notified());
  handle.abort();  // from the test thread, while the task sleeps on the arbiter
  auto result = block_on(other.executor(), handle.join());
  EXPECT_TRUE(!result && result.error().is_cancelled());
  EXPECT_EQ(cleanups, 1);

  // Aborted before its executor ran it: it never runs.
  std::atomic<bool> ran = false;
  auto body = [](std::atomic<bool>& ran) -> Task<void> {
    ran = true;
    co_return;
  };
  // Keep the arbiter busy so the spawned task cannot start before abort().
  std::atomic<bool> release = false;
  auto busy = [](std::atomic<bool>& release) -> Task<void> {
    while (!release) std::this_thread::yield();
    co_return;
  };
  spawn_detached(arbiter.executor(), busy(release));
  auto late = spawn(arbiter.executor(), body(ran));
  // The flag is set at once, although the signal waits in the queue behind the busy task. When
  // launch() gets its turn it finds the flag and returns without starting the body.
  late.abort();
  // Has to come before the join: while the busy task spins, the arbiter cannot reach `late` to
  // report it cancelled.
  release = true;
  auto late_result = block_on(other.executor(), late.join());
  EXPECT_TRUE(!late_result && late_result.error().is_cancelled());
  EXPECT_FALSE(ran);
}

TEST(Task, SpawnNeverRunsInline) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  // The check itself runs as a task on `ex`, the case in which spawn() could have run the body
  // inline.
  auto test = [](Executor ex) -> Task<bool> {
    bool ran = false;
    auto body = [](bool& ran) -> Task<void> {
      ran = true;
      co_return;
    };
    auto handle = spawn(ex, body(ran));
    // Read before the first suspension, so true here could only come from the body having run
    // inside spawn().
    bool ran_inline = ran;
    // Besides proving that the body ran, the join keeps `ran` alive until the body is done with
    // its reference to it.
    co_await handle.join();
    co_return !ran_inline && ran;
  };
  EXPECT_TRUE(block_on(ex, test(ex)));
}

TEST(Task, DetachedTaskRunsOnAndItsFailureIsLogged) {
  auto& log = base::log::LogCapture::instance();
  Arbiter arbiter;
  Notify done;
  auto body = [](Notify done) -> Task<void> {
    co_await sleep(1ms);
    done.notify_one();
    throw std::runtime_error("detached failure");
  };
  spawn_detached(arbiter.executor(), body(done));
  block_on(arbiter.executor(), done.notified());
  // Polled because the task notifies before it throws, so the line may not be logged yet when
  // block_on() returns.
  EXPECT_TRUE(
      test_support::eventually([&] { return log.contains("task failed: detached failure"); }));

  // A dropped JoinHandle detaches too.
  Notify second;
  auto notify_later = [](Notify n) -> Task<void> {
    co_await sleep(1ms);
    n.notify_one();
  };
  { auto dropped = spawn(arbiter.executor(), notify_later(second)); }
  // Had dropping the handle aborted the task, the notification would not come and this wait would
  // throw at its limit.
  block_on(arbiter.executor(), second.notified());
}

TEST(Task, TaskSetAbortsTogetherAndForgetsFinishedTasks) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  std::atomic<int> cleanups = 0;
  Notify started;
  auto [running, running_rx] = mpsc::unbounded_channel<int>();
  // Sends one message per task just before awaiting the body, so two receives prove that both
  // tasks have started.
  auto report = [](Task<void> body, mpsc::UnboundedSender<int> running) -> Task<void> {
    (void)running.send(1);
    co_await std::move(body);
  };
  {
    TaskSet set;
    auto first = set.spawn(ex, report(wait_forever(cleanups, started), running));
    auto second = set.spawn(ex, report(wait_forever(cleanups, started), running));
    block_on(ex, running_rx.receive());
    block_on(ex, running_rx.receive());
    auto quick = set.spawn(ex, answer());
    block_on(ex, quick.join());
    set.track(spawn(ex, answer()).abort_handle());  // forgets `quick` while adding
    // Up to three are counted: the two sleepers and the new answer(), which may already have
    // ended, leaving 2.
    EXPECT_LE(set.size(), 3u);
    set.abort_all();
    // Zero at once, even if the tasks are still unwinding, because abort_all() forgets the
    // handles.
    EXPECT_EQ(set.size(), 0u);
    // The join handles share the slots with the tasks, so they still work after the set has
    // forgotten them.
    EXPECT_TRUE(block_on(ex, first.join()).error().is_cancelled());
    EXPECT_TRUE(block_on(ex, second.join()).error().is_cancelled());
    EXPECT_EQ(cleanups, 2);

    // A task tracked after abort_all() runs on until the set is destroyed.
    set.spawn(ex, wait_forever(cleanups, started));
    block_on(ex, started.notified());
  }
  // The third task's handle was discarded, so there is nothing to join and the counter is polled:
  // 2 from before plus 1 from the set's destructor.
  EXPECT_TRUE(test_support::eventually([&] { return cleanups == 3; }));
}

TEST(Task, DestroyingTheExecutorCancelsSuspendedTasks) {
  std::atomic<int> cleanups = 0;
  Notify started;
  // Declared outside the block so that it outlives the arbiter; optional, because a JoinHandle has
  // no default constructor.
  std::optional<JoinHandle<void>> handle;
  {
    Arbiter arbiter;
    handle = spawn(arbiter.executor(), wait_forever(cleanups, started));
    Arbiter other;
    block_on(other.executor(), started.notified());
  }
  // No polling here either: the arbiter's destruction destroyed the suspended coroutine, which ran
  // its cleanup and let the guard mark the task cancelled.
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(handle->is_finished());
  Arbiter other;
  // The slot does not depend on the executor that is gone, so the join can be awaited on a new
  // one.
  auto result = block_on(other.executor(), handle->join());
  EXPECT_TRUE(!result && result.error().is_cancelled());
}

// Work queued from the loop keeps its order: a task spawned before a waiter is woken starts
// before the waiter resumes.
TEST(Task, WorkQueuedOnALoopRunsInTheOrderItWasQueued) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  test_support::Journal journal;
  auto run = [](Executor ex, test_support::Journal& journal) -> Task<void> {
    Notify waiting;
    Notify go;
    auto waiter = [](Notify waiting, Notify go, test_support::Journal& journal) -> Task<void> {
      waiting.notify_one();
      co_await go.notified();
      journal.add("woken");
    };
    auto spawned = [](test_support::Journal& journal) -> Task<void> {
      journal.add("spawned");
      co_return;
    };
    auto woken = spawn(ex, waiter(waiting, go, journal));
    co_await waiting.notified();
    // Queued before `go` is notified, so its start stands ahead of the waiter's wake-up. A wake-up
    // that jumped the queue would put "woken" first in the journal.
    auto started = spawn(ex, spawned(journal));
    go.notify_one();
    co_await woken.join();
    // Both joins are needed before the journal is read, or `run` could end with an entry still to
    // come.
    co_await started.join();
  };
  block_on(ex, run(ex, journal));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"spawned", "woken"}));
}

// Two tasks waking each other on one loop do not keep the loop's other work waiting until they
// are done.
TEST(Task, ALongExchangeOnALoopLetsItsOtherWorkIn) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  constexpr int kRounds = 1000;
  int exchanged = 0;
  // Stays -1 if the posted function never runs, which the check for at least 0 detects.
  int seen_at = -1;
  auto run = [](Executor ex, int& exchanged, int& seen_at) -> Task<void> {
    Notify ping;
    Notify pong;
    auto answer = [](Notify ping, Notify pong) -> Task<void> {
      for (int n = 0; n < kRounds; ++n) {
        co_await ping.notified();
        pong.notify_one();
      }
    };
    auto other = spawn(ex, answer(ping, pong));
    // Posted once, before the first ping; it records how many rounds were complete when the loop
    // got to it.
    boost::asio::post(ex, [&] { seen_at = exchanged; });
    for (int n = 0; n < kRounds; ++n) {
      ping.notify_one();
      // Each round suspends here until the other task answers, so 1000 rounds pass the turn back
      // and forth 1000 times.
      co_await pong.notified();
      ++exchanged;
    }
    co_await other.join();
  };
  block_on(ex, run(ex, exchanged, seen_at));
  EXPECT_EQ(exchanged, kRounds);
  EXPECT_GE(seen_at, 0);
  // A value of 1000 would mean that the posted function had to wait for the whole exchange;
  // anything from 0 to 999 shows it got in earlier.
  EXPECT_LT(seen_at, kRounds);
}

}  // namespace task_test
}  // namespace
}  // namespace rt
