/*
 * Tests sleeps, time limits, intervals and timers, mostly on a paused clock that moves only when a
 * test advances it. The usual pattern is to start work on an Arbiter's executor, wait until its
 * sleeps are registered with the clock, advance, and check what ran. The wait matters: a sleep
 * that starts after the advance would count from the later time and stay pending. Tests on the
 * real clock check only lower bounds on elapsed time, as a busy machine can always be slower.
 */
#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace rt {
namespace {
namespace time_test {

using namespace std::chrono_literals;
using test_support::block_on;

// Sets the flag when the coroutine frame that holds it unwinds or is destroyed. It keeps a
// reference, so the flag must outlive the coroutine.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag = true; }
};

Task<int> value_after(Duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

TEST(Time, SleepWaitsAtLeastItsDuration) {
  Arbiter arbiter;
  Instant start = now();
  block_on(arbiter.executor(), sleep(20ms));
  EXPECT_GE(now() - start, 20ms);
  block_on(arbiter.executor(), sleep(-5ms));  // a negative duration does not wait
}

TEST(Time, TimeoutGivesTheValueOrTimedOutAfterCancellingTheTask) {
  test_support::PausedClock clock;
  Arbiter arbiter;
  Executor ex = arbiter.executor();

  auto fast = spawn(ex, timeout(value_after(1ms, 7), 10s));
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the task's sleep and the limit
  clock.advance(1ms);
  auto fast_result = block_on(ex, fast.join());
  // The outer result tells how the joined task ended, the inner one whether timeout() got a value
  // within its limit.
  ASSERT_TRUE(fast_result.has_value());
  ASSERT_TRUE(fast_result->has_value());
  EXPECT_EQ(**fast_result, 7);
  EXPECT_EQ(clock.sleepers(), 0u);  // the limit's wait went with it

  std::atomic<bool> unwound = false;
  // The flag is a parameter, not a capture: a coroutine copies its parameters into its frame,
  // while captures stay in the lambda object.
  auto slow = [](std::atomic<bool>& unwound) -> Task<void> {
    SetOnExit mark{unwound};
    co_await sleep(1h);
  };
  Instant start = now();
  auto late = spawn(ex, timeout(slow(unwound), 20ms));
  ASSERT_TRUE(clock.wait_for_deadline(start + 20ms));
  // Stops 1ms short of the limit, so both the one-hour sleep and the limit must still be waiting;
  // the next step lands exactly on 20ms.
  clock.advance(19ms);
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(1ms);
  auto late_result = block_on(ex, late.join());
  ASSERT_TRUE(late_result.has_value());
  ASSERT_FALSE(late_result->has_value());
  EXPECT_EQ(late_result->error().message(), kTimedOut);
  EXPECT_EQ(late_result->error().kind(), base::ErrorKind::TimedOut);
  EXPECT_EQ(now() - start, 20ms);
  EXPECT_TRUE(unwound);  // cancelled and unwound before timeout() returned
  EXPECT_EQ(clock.sleepers(), 0u);

  // The negative sleep is due at once, so the clock need not move. The exception then passes
  // through race() and timeout() to block_on().
  auto throwing = []() -> Task<int> {
    co_await sleep(-1ms);
    throw std::runtime_error("inner");
  };
  EXPECT_THROW((void)block_on(ex, timeout(throwing(), 10s)), std::runtime_error);
}

// The two times in each race are far apart (1ms against 1h, 1h against 5ms), so scheduling delays
// do not decide the winner.
TEST(Time, TimeoutOnTheRealClock) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  auto fast = block_on(ex, timeout(value_after(1ms, 7), 1h));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);
  Instant start = now();
  auto late = block_on(ex, timeout(sleep(1h), 5ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_GE(now() - start, 5ms);
}

TEST(Time, AbortingTheCallerOfTimeoutCancelsRatherThanTimesOut) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  Notify started;
  auto caller = [](Notify started) -> Task<bool> {
    started.notify_one();
    auto result = co_await timeout(sleep(1h), 1h);
    co_return result.has_value();
  };
  auto handle = spawn(ex, caller(started));
  block_on(ex, started.notified());
  handle.abort();
  auto joined = block_on(ex, handle.join());
  // Had the abort been taken for a time-out, the caller would have returned false normally and the
  // join would hold a value.
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
}

TEST(Time, APausedClockWakesSleepersOnlyWhenAdvancedAndInDeadlineOrder) {
  test_support::PausedClock clock;
  Arbiter arbiter;
  test_support::Journal woke;
  auto sleeper = [](Duration delay, test_support::Journal& woke) -> Task<void> {
    co_await sleep(delay);
    // Nanoseconds to milliseconds: the 10ms sleeper writes "10".
    woke.add(std::to_string(delay.count() / 1'000'000));
  };
  const Instant start = now();
  std::vector<JoinHandle<void>> tasks;
  // Started out of deadline order, so the wake-up order cannot simply repeat the start order;
  // tasks[1] is the 10ms sleeper.
  for (Duration delay : {30ms, 10ms, 20ms})
    tasks.push_back(spawn(arbiter.executor(), sleeper(delay, woke)));
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  EXPECT_EQ(now(), start);
  EXPECT_EQ(clock.next_deadline(), start + 10ms);

  clock.advance(15ms);
  block_on(arbiter.executor(), tasks[1].join());
  EXPECT_EQ(woke.entries(), std::vector<std::string>{"10"});
  EXPECT_EQ(clock.sleepers(), 2u);  // the others still wait
  EXPECT_EQ(now(), start + 15ms);

  // One jump passes both remaining deadlines, so the 20ms sleeper must be woken before the 30ms
  // one although it started later.
  clock.advance(1h);
  block_on(arbiter.executor(), tasks[0].join());
  block_on(arbiter.executor(), tasks[2].join());
  EXPECT_EQ(woke.entries(), (std::vector<std::string>{"10", "20", "30"}));

  // A sleep that is due already does not wait for the clock.
  block_on(arbiter.executor(), sleep(0ms));
  block_on(arbiter.executor(), sleep_until(start));
}

TEST(Time, IntervalFirstTicksOnePeriodAfterStartAndSkipsMissedTicks) {
  test_support::PausedClock clock;
  Arbiter arbiter;
  test_support::Journal ticks;
  const Instant start = now();
  auto run = [](Instant start, test_support::Journal& ticks) -> Task<void> {
    Interval interval(30ms);
    for (;;) {
      co_await interval.tick();
      ticks.add(std::to_string((now() - start) / 1ms));
    }
  };
  auto task = spawn(arbiter.executor(), run(start, ticks));
  // Each step waits until the interval is armed for its next tick: proof the last tick was seen.
  ASSERT_TRUE(clock.wait_for_deadline(start + 30ms));
  clock.advance(30ms);
  ASSERT_TRUE(clock.wait_for_deadline(start + 60ms));
  clock.advance(30ms);
  ASSERT_TRUE(clock.wait_for_deadline(start + 90ms));
  // Noticed more than three periods late: one tick, not a burst, and the next one a period
  // after it.
  clock.advance(100ms);
  // The clock stands at 60 + 100 = 160ms. tick() moves the due time from 90 to 120ms, finds it
  // already past and sets 160 + 30 = 190ms.
  ASSERT_TRUE(clock.wait_for_deadline(start + 190ms));
  clock.advance(30ms);
  ASSERT_TRUE(clock.wait_for_deadline(start + 220ms));
  task.abort();
  block_on(arbiter.executor(), task.join());
  EXPECT_EQ(ticks.entries(), (std::vector<std::string>{"30", "60", "160", "190"}));
}

// Runs `body` on `executor` and waits for it.
void on(Executor executor, std::function<void()> body) {
  auto run = [](std::function<void()> body) -> Task<void> {
    body();
    co_return;
  };
  block_on(std::move(executor), run(std::move(body)));
}

TEST(Time, TimerFiresOnceAndCanBeCancelledOrReArmed) {
  test_support::PausedClock clock;
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  test_support::Journal fired;
  std::optional<Timer> timer;

  // The timer is armed, checked, cancelled and destroyed inside on(), because it may be used on
  // its executor's thread only.
  on(ex, [&] {
    timer.emplace(ex);
    timer->arm(5ms, [&] { fired.add("1"); });
    EXPECT_TRUE(timer->armed());
    timer->arm(10ms, [&] { fired.add("2"); });  // replaces the first shot
  });
  // Re-arming has withdrawn the first wait from the clock, not merely made its handler do nothing.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(10ms);
  // advance() makes the expiry due, but the function runs on the executor's thread, so this thread
  // has to poll for it.
  ASSERT_TRUE(test_support::eventually([&] { return !fired.entries().empty(); }));
  on(ex, [&] { EXPECT_FALSE(timer->armed()); });

  on(ex, [&] {
    timer->arm(5ms, [&] { fired.add("3"); });
    timer->cancel();
    EXPECT_FALSE(timer->armed());
    // Cancelled after its expiry was already queued: still not called.
    timer->arm(5ms, [&] { fired.add("4"); });
    // This body occupies the executor's thread, so the expiry's handler can only queue behind it
    // and finds the generation changed by cancel().
    clock.advance(5ms);
    timer->cancel();
    // Destroyed while armed: never called.
    Timer other(ex);
    other.arm(1ms, [&] { fired.add("5"); });
  });
  EXPECT_EQ(clock.sleepers(), 0u);
  // Goes past the deadlines of shots 3, 4 and 5, so one that survived its cancellation would show
  // up in the final list.
  clock.advance(1h);
  on(ex, [&] { timer->arm(1ms, [&] { fired.add("6"); }); });
  clock.advance(1ms);
  ASSERT_TRUE(test_support::eventually([&] { return fired.entries().size() == 2; }));
  on(ex, [&] { timer.reset(); });
  EXPECT_EQ(fired.entries(), (std::vector<std::string>{"2", "6"}));
}

TEST(Time, TimerOnTheRealClock) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  auto run = [](Executor ex) -> Task<bool> {
    Timer timer(ex);
    Notify done;
    timer.arm(1ms, [&] { done.notify_one(); });
    co_await done.notified();
    // Already false here: the timer empties its stored function before calling it, and that call
    // is what sends the notification.
    co_return timer.armed();
  };
  EXPECT_FALSE(block_on(ex, run(ex)));
}

// A task that holds an armed timer while it waits (a database job with its acquire deadline) is
// destroyed with its event loop: nothing may throw or abort, whatever has already been queued.
TEST(Time, ALoopTornDownUnderATaskWithAnArmedTimer) {
  struct Case {
    const char* name;
    bool paused;
    bool timer_expired;  // the timer's expiry is queued when the loop goes
    bool wait_woken;     // the task's wake-up is queued when the loop goes
  };
  // The real clock has no case with an expired timer, since only a paused clock can be advanced
  // past the 10s deadline.
  const Case cases[] = {
      {"paused, both pending", true, false, false},
      {"paused, expiry queued", true, true, false},
      {"paused, wake-up queued", true, false, true},
      {"paused, both queued", true, true, true},
      {"real clock, both pending", false, false, false},
      {"real clock, wake-up queued", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::PausedClock> clock;
    if (c.paused) clock.emplace();
    std::atomic<bool> unwound = false;
    std::atomic<bool> fired = false;
    Notify wake;
    {
      // The inner scope ends the arbiter before the checks below, while the clock, the flags and
      // `wake` outlive it.
      Arbiter arbiter;
      Executor ex = arbiter.executor();
      Notify waiting;
      auto job = [](Executor ex, Notify wake, Notify waiting, std::atomic<bool>& unwound,
                    std::atomic<bool>& fired) -> Task<void> {
        // Declared before the timer and so destroyed after it: the flag shows that the armed
        // timer's destructor has finished too.
        SetOnExit mark{unwound};
        Timer deadline(ex);
        deadline.arm(10s, [&fired] { fired = true; });
        waiting.notify_one();
        co_await wake.notified();
      };
      spawn_detached(ex, job(ex, wake, waiting, unwound, fired));
      block_on(ex, waiting.notified());
      // The loop is stopped and joined first, so an expiry or wake-up queued below is never run
      // and is still there when the arbiter is destroyed.
      arbiter.stop();
      arbiter.join();
      if (c.timer_expired) clock->advance(10s);
      if (c.wait_woken) wake.notify_one();
    }
    EXPECT_TRUE(unwound);
    // A queued expiry has to be discarded with the loop, not run during its destruction.
    EXPECT_FALSE(fired);
  }
}

}  // namespace time_test
}  // namespace
}  // namespace rt
