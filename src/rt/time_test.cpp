#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using test_support::block_on;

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
  Arbiter arbiter;
  Executor ex = arbiter.executor();

  auto fast = block_on(ex, timeout(value_after(1ms, 7), 10s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);

  std::atomic<bool> unwound = false;
  auto slow = [](std::atomic<bool>& unwound) -> Task<void> {
    SetOnExit mark{unwound};
    co_await sleep(1h);
  };
  Instant start = now();
  auto late = block_on(ex, timeout(slow(unwound), 20ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), kTimedOut);
  EXPECT_GE(now() - start, 20ms);
  EXPECT_TRUE(unwound);  // cancelled and unwound before timeout() returned

  auto throwing = []() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("inner");
  };
  EXPECT_THROW(block_on(ex, timeout(throwing(), 10s)), std::runtime_error);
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
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
}

TEST(Time, IntervalFirstTicksOnePeriodAfterStartAndSkipsMissedTicks) {
  Arbiter arbiter;
  auto run = []() -> Task<std::vector<Duration>> {
    Instant start = now();
    Interval interval(30ms);
    std::vector<Duration> ticks;
    co_await interval.tick();
    ticks.push_back(now() - start);
    co_await interval.tick();
    ticks.push_back(now() - start);
    // Block the thread for more than three periods: the missed ticks do not come in a burst.
    std::this_thread::sleep_for(100ms);
    Instant late = now();
    co_await interval.tick();  // due already: comes at once
    ticks.push_back(now() - late);
    co_await interval.tick();  // one period after the late one
    ticks.push_back(now() - late);
    co_return ticks;
  };
  auto ticks = block_on(arbiter.executor(), run());
  EXPECT_GE(ticks[0], 30ms);
  EXPECT_GE(ticks[1], 60ms);
  EXPECT_LT(ticks[2], 30ms);
  EXPECT_GE(ticks[3], 30ms);
}

TEST(Time, TimerFiresOnceAndCanBeCancelledOrReArmed) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  auto run = [](Executor ex) -> Task<std::vector<int>> {
    std::vector<int> fired;
    Timer timer(ex);
    Notify done;

    timer.arm(5ms, [&] { fired.push_back(1); });
    EXPECT_TRUE(timer.armed());
    timer.arm(10ms, [&] {  // replaces the first shot
      fired.push_back(2);
      done.notify_one();
    });
    co_await done.notified();
    EXPECT_FALSE(timer.armed());

    timer.arm(5ms, [&] { fired.push_back(3); });
    timer.cancel();
    EXPECT_FALSE(timer.armed());

    // Cancelled after its expiry was already queued: still not called.
    timer.arm(0ms, [&] { fired.push_back(4); });
    std::this_thread::sleep_for(20ms);
    timer.cancel();

    // Destroyed while armed: never called.
    {
      Timer other(ex);
      other.arm(1ms, [&] { fired.push_back(5); });
    }
    co_await sleep(30ms);
    co_return fired;
  };
  EXPECT_EQ(block_on(ex, run(ex)), std::vector<int>{2});
}

}  // namespace
}  // namespace rt
