#include "rt/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/thread_name.hpp"
#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using test_support::block_on;

TEST(Blocking, RunsOnANamedPoolThreadAndResumesOnTheCallersExecutor) {
  Arbiter arbiter("caller");
  auto run = []() -> Task<std::pair<std::string, std::string>> {
    std::string worker =
        co_await spawn_blocking([] { return std::string(base::current_thread_name()); });
    co_return std::pair{worker, std::string(base::current_thread_name())};
  };
  auto [worker, resumed] = block_on(arbiter.executor(), run());
  EXPECT_EQ(worker, "blocking");
  EXPECT_EQ(resumed, "caller");
}

TEST(Blocking, ExceptionsReachTheAwaitingCoroutine) {
  Arbiter arbiter;
  auto run = []() -> Task<void> {
    co_await spawn_blocking([] { throw std::runtime_error("disk gone"); });
  };
  EXPECT_THROW(block_on(arbiter.executor(), run()), std::runtime_error);
}

TEST(Blocking, SlowJobsRunSideBySideAndAnAbortDoesNotWaitForThem) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  std::atomic<bool> release = false;
  std::atomic<int> finished = 0;
  auto job = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++finished;
  };
  // Two jobs that block until released: the pool grows instead of queueing the second.
  auto first = spawn(ex, spawn_blocking(job));
  auto second = spawn(ex, spawn_blocking(job));
  block_on(ex, sleep(20ms));
  first.abort();
  EXPECT_TRUE(block_on(ex, first.join()).error().is_cancelled());
  release = true;
  EXPECT_TRUE(block_on(ex, second.join()).has_value());
  EXPECT_TRUE(test_support::eventually([&] { return finished == 2; }));
}

}  // namespace
}  // namespace rt
