#pragma once

// Helpers for the runtime's tests and for tests of code built on it.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "rt/clock.hpp"
#include "rt/detail/slot.hpp"
#include "rt/executor.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace rt::detail {
struct PausedState;

// block_on without the task's type, compiled once: the channel and outcome it waits on are
// not instantiated again for every result type a test blocks on.
void block_on_task(Executor executor, Task<void> task, Duration limit);

// Runs `task` and keeps its value in `value`, which outlives a block_on that gave up waiting.
template <class T>
Task<void> block_on_keep(Task<T> task, std::shared_ptr<std::optional<T>> value) {
  T result = co_await std::move(task);
  value->emplace(std::move(result));
}
}  // namespace rt::detail

namespace rt::test_support {

// Pauses rt's clock for the whole process while it lives (see rt/clock.hpp): rt::now() stands
// still, and sleeping tasks, time limits, intervals and timers wake only when the test calls
// advance(). Time never moves by itself, not even when every task is idle: the test decides
// each step. Typical use: start the code under test, wait until it has reached its wait
// (wait_for_sleepers, wait_for_deadline: an event that proves it ran that far), advance, then
// wait for what the wake-up does.
//
// One clock at a time per process; build it before the executors and tasks that use it, so
// that it outlives them. Sleeps still pending when it is destroyed stay pending until they are
// cancelled or their executor goes.
class PausedClock {
 public:
  PausedClock();
  PausedClock(const PausedClock&) = delete;
  PausedClock& operator=(const PausedClock&) = delete;
  ~PausedClock();

  Instant now() const;
  // Moves the time forward and wakes every sleeper due by then, in deadline order.
  void advance(Duration by);
  // Advances to `at` (nothing when it has passed).
  void advance_to(Instant at);
  // The number of armed waits.
  std::size_t sleepers() const;
  std::optional<Instant> next_deadline() const;
  // Blocks the calling thread until at least `count` waits are armed; false after `limit` (real
  // time).
  bool wait_for_sleepers(std::size_t count, Duration limit = std::chrono::seconds(20)) const;
  // Blocks the calling thread until a wait for exactly `deadline` is armed; false after `limit`.
  bool wait_for_deadline(Instant deadline, Duration limit = std::chrono::seconds(20)) const;

 private:
  std::shared_ptr<detail::PausedState> state_;
};

// Runs `task` on `executor` and blocks the calling thread until it ends (at most `limit` of real
// time, then std::runtime_error). The task's exception is rethrown here.
template <class T>
T block_on(Executor executor, Task<T> task, Duration limit = std::chrono::seconds(20)) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_task(std::move(executor), std::move(task), limit);
  } else {
    auto value = std::make_shared<std::optional<T>>();
    detail::block_on_task(std::move(executor), detail::block_on_keep(std::move(task), value),
                          limit);
    return std::move(**value);
  }
}

// Polls `condition` until it holds or `limit` (real time) passes; returns its last value. For
// states that other threads reach without telling anybody (log lines, counters).
template <class F>
bool eventually(F condition, Duration limit = std::chrono::seconds(20)) {
  Instant deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Entries added from any thread, read back in the order they were added.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace rt::test_support
