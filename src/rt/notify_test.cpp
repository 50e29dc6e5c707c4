#include "rt/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {
namespace notify_test {

using namespace std::chrono_literals;
using test_support::block_on;

TEST(Notify, OneSignalBeforeTheWaiterIsKeptAsOnePermit) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // permits do not add up
  EXPECT_TRUE(block_on(ex, timeout(notify.notified(), 1s)).has_value());
  auto second = block_on(ex, timeout(notify.notified(), 20ms));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kTimedOut);
  // The permit can be taken without waiting, once.
  EXPECT_FALSE(notify.try_notified());
  notify.notify_one();
  EXPECT_TRUE(notify.try_notified());
  EXPECT_FALSE(notify.try_notified());
}

TEST(Notify, NotifyOneWakesOneWaiterAndNotifyWaitersWakesAll) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  Notify notify;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(ex, notify.notified()));
  block_on(ex, sleep(5ms));

  notify.notify_one();
  block_on(ex, sleep(10ms));
  int woken = 0;
  for (auto& waiter : waiters) woken += waiter.is_finished();
  EXPECT_EQ(woken, 1);

  notify.notify_waiters();
  for (auto& waiter : waiters) EXPECT_TRUE(block_on(ex, waiter.join()).has_value());
  // notify_waiters stores nothing for later waiters.
  EXPECT_FALSE(block_on(ex, timeout(notify.notified(), 10ms)).has_value());
}

TEST(Notify, AWaiterThatTimesOutPassesItsWakeOn) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  Notify notify;
  // The waiter gives up; a signal sent meanwhile is not lost.
  auto run = [](Notify notify) -> Task<bool> {
    auto waited = co_await timeout(notify.notified(), 10ms);
    co_return waited.has_value();
  };
  EXPECT_FALSE(block_on(ex, run(notify)));
  notify.notify_one();
  EXPECT_TRUE(block_on(ex, timeout(notify.notified(), 1s)).has_value());
}

// Waiters woken from another thread while their loop is being destroyed: each waiting frame
// ends exactly once, by the time the loop is gone, however the wake-ups and the shutdown meet.
TEST(Notify, WakeUpsFromAnotherThreadDuringTheLoopsDestructionEndEachWaiterOnce) {
  constexpr int kRounds = 100;
  constexpr int kWaiters = 8;
  struct CountEnd {
    std::atomic<int>& ends;
    ~CountEnd() { ends.fetch_add(1); }
  };
  auto waiter = [](Notify notify, std::latch& started, std::atomic<int>& ends) -> Task<void> {
    const CountEnd count{ends};
    started.count_down();
    co_await notify.notified();
  };
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ends = 0;
    Notify notify;
    std::latch started(kWaiters);
    std::optional<std::thread> waker;
    {
      Arbiter arbiter;
      for (int i = 0; i < kWaiters; ++i) {
        spawn_detached(arbiter.executor(), waiter(notify, started, ends));
      }
      started.wait();
      waker.emplace([notify] {
        for (int i = 0; i < kWaiters; ++i) notify.notify_one();
      });
    }
    EXPECT_EQ(ends.load(), kWaiters) << "round " << round;
    waker->join();
  }
}

}  // namespace notify_test
}  // namespace
}  // namespace rt
