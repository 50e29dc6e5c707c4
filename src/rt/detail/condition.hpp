#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/clock.hpp"
#include "rt/detail/function_ref.hpp"
#include "rt/executor.hpp"

namespace rt::detail {

class WaitNode;

// A condition variable for coroutines and threads alike, over state that the owner guards with
// `mutex`. Every primitive of rt waits through one.
//
// Usage: check the state under the mutex; when it is not ready, co_await wait(ready) and check
// again. wait() re-checks `ready` under the mutex before it suspends, so a notification that
// comes between the caller's check and the suspension is not lost. Notifications wake every
// waiter; each re-checks its own state.
class Condition {
 public:
  explicit Condition(std::mutex& mutex) : mutex_(mutex) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  ~Condition();

  // Completes after the next notification, or soon when `ready()` (called with the mutex held,
  // so it must not lock it) is already true. The caller must not hold the mutex. Cancellation
  // (rt::JoinHandle::abort, rt::timeout, ...) makes it throw boost::system::system_error with
  // operation_aborted, also when a notification had already arrived, so that a cancelled
  // waiter never goes on to consume the state it was woken for.
  Task<void> wait(FunctionRef<bool()> ready);

  // Blocks the calling thread until `ready()` (called with the mutex held) is true or the
  // deadline (if any) passes; returns the last result of `ready()`. `lock` must hold the mutex.
  bool wait_blocking_until(std::unique_lock<std::mutex>& lock, FunctionRef<bool()> ready,
                           std::optional<Instant> deadline);

  // Wakes every waiter. Must be called with the mutex held.
  void notify_all();

 private:
  friend class WaitNode;
  void remove(const WaitNode* node);

  std::mutex& mutex_;
  std::vector<std::shared_ptr<WaitNode>> waiters_;
  std::condition_variable blocked_;
  int blocked_count_ = 0;
};

}  // namespace rt::detail
