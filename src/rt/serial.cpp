/*
 * Runs posted tasks one at a time by keeping at most one drain coroutine per shared queue, which
 * post() starts only when none is active.
 */
#include "rt/serial.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "base/log.hpp"

namespace rt {

struct Serial::State {
  std::mutex mutex;
  std::deque<Task<void>> queue;
  bool draining = false;
};

Serial::Serial() : state_(std::make_shared<State>()) {}

void Serial::post(const Executor& executor, Task<void> task) const {
  {
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (state_->draining) return;
    state_->draining = true;
  }
  spawn_detached(executor, drain(state_));
}

Task<void> Serial::drain(std::shared_ptr<State> state) {
  for (;;) {
    Task<void> next;
    {
      const std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        // Cleared under the lock that found the queue empty, so a concurrent post() either has its
        // task taken by this drain or starts a new one.
        state->draining = false;
        co_return;
      }
      next = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      // Awaited without the lock, so post() stays usable meanwhile, also from the running task.
      co_await std::move(next);
    } catch (const std::exception& failure) {
      base::log::error("rt", "serial task failed: {}", failure.what());
    }
  }
}

}  // namespace rt
