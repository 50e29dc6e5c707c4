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

namespace rt::test_support {

// Runs `task` on `executor` and blocks the calling thread until it ends (at most `limit`, then
// std::runtime_error). The task's exception is rethrown here.
template <class T>
T block_on(Executor executor, Task<T> task, Duration limit = std::chrono::seconds(20)) {
  using Outcome = std::variant<detail::Stored<T>, std::exception_ptr>;
  auto [sender, receiver] = oneshot::channel<Outcome>();
  auto run = [](Task<T> task, oneshot::Sender<Outcome> sender) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        sender.send(Outcome(std::in_place_index<0>));
      } else {
        sender.send(Outcome(std::in_place_index<0>, co_await std::move(task)));
      }
    } catch (...) {
      sender.send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  };
  spawn_detached(std::move(executor), run(std::move(task), std::move(sender)));
  std::optional<Outcome> outcome = receiver.blocking_receive_for(limit);
  if (!outcome) throw std::runtime_error("block_on: the task did not end in time");
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(*outcome));
}

// Polls `condition` until it holds or `limit` passes; returns its last value. For states that
// other threads reach without telling anybody (log lines, counters).
template <class F>
bool eventually(F condition, Duration limit = std::chrono::seconds(20)) {
  Instant deadline = now() + limit;
  while (!condition()) {
    if (now() >= deadline) return false;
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
