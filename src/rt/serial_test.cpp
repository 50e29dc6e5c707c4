#include "rt/serial.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/oneshot.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {
namespace serial_test {

using namespace std::chrono_literals;
using test_support::block_on;

struct Trace {
  std::mutex mutex;
  std::vector<std::string> steps;

  void add(std::string step) {
    const std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

// A task that waits before it records its end, so that a task started beside it would end
// first.
Task<void> slow(Trace& trace, std::string name, std::chrono::microseconds wait) {
  trace.add(name + " starts");
  co_await sleep(wait);
  trace.add(name + " ends");
}

Task<void> failing(Trace& trace) {
  trace.add("failing");
  throw std::runtime_error("refused");
  co_return;
}

Task<void> finish(Trace& trace, oneshot::Sender<int> done) {
  trace.add("last");
  done.send(0);
  co_return;
}

// Posted from two threads' worth of work, every task still starts only after the one before
// it has ended, a failure included.
TEST(Serial, TasksRunOneAfterAnotherInPostingOrder) {
  Arbiter first;
  Arbiter second;
  Serial serial;
  Trace trace;
  auto [tx, rx] = oneshot::channel<int>();
  serial.post(first.executor(), slow(trace, "a", 2ms));
  serial.post(second.executor(), slow(trace, "b", 0us));
  serial.post(first.executor(), failing(trace));
  serial.post(first.executor(), slow(trace, "c", 1ms));
  serial.post(first.executor(), finish(trace, std::move(tx)));
  ASSERT_TRUE(block_on(first.executor(), rx.receive()).has_value());
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"a starts", "a ends", "b starts", "b ends",
                                                   "failing", "c starts", "c ends", "last"}));
  // An idle serial starts the next task at once.
  auto [again_tx, again_rx] = oneshot::channel<int>();
  serial.post(second.executor(), finish(trace, std::move(again_tx)));
  EXPECT_TRUE(block_on(second.executor(), again_rx.receive()).has_value());
}

}  // namespace serial_test
}  // namespace
}  // namespace rt
