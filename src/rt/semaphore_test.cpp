/*
 * Exercises the semaphore with workers on two executors and with calls from the test thread. The
 * first test tracks how many workers hold a permit at once, and the second lets an acquire run
 * into its time limit. Both then read the number of free permits to check that none was lost or
 * gained.
 */
#include "rt/semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using test_support::block_on;

TEST(Semaphore, AtMostThePermitCountHoldAtOnce) {
  Arbiter first;
  Arbiter second;
  Semaphore semaphore(2);
  std::atomic<int> holders = 0;
  std::atomic<int> most = 0;
  auto worker = [](Semaphore semaphore, std::atomic<int>& holders,
                   std::atomic<int>& most) -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto permit = co_await semaphore.acquire();
      int now_holding = ++holders;
      int seen = most.load();
      // A failed exchange reloads `seen`, so the loop ends once this count is stored or a higher
      // or equal one is found: holding 1 with 2 already seen stops at once.
      while (now_holding > seen && !most.compare_exchange_weak(seen, now_holding)) {
      }
      co_await sleep(100us);
      // Counted down before `permit` is destroyed at the end of the loop body; the other way
      // round, a new holder could be counted beside this one and `most` could reach 3.
      --holders;
    }
  };
  std::vector<JoinHandle<void>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(spawn(first.executor(), worker(semaphore, holders, most)));
    workers.push_back(spawn(second.executor(), worker(semaphore, holders, most)));
  }
  for (auto& w : workers) EXPECT_TRUE(block_on(first.executor(), w.join()).has_value());
  EXPECT_EQ(most, 2);
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

TEST(Semaphore, CancelledAcquireTakesNothing) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_FALSE(block_on(ex, timeout(semaphore.acquire(), 10ms)).has_value());
  held.reset();
  EXPECT_EQ(semaphore.available_permits(), 1u);
  semaphore.add_permits(2);
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

}  // namespace
}  // namespace rt
