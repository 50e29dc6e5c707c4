#pragma once

// Time: sleeping, time limits, repeating and one-shot timers, all on rt::Clock.
//
// Every wait here is cancellable: an aborted task leaves its sleep at once.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/detail/slot.hpp"
#include "rt/executor.hpp"

namespace rt {

// The error message of a Result from timeout() when the time limit passed (its kind is
// base::ErrorKind::TimedOut).
inline constexpr std::string_view kTimedOut = "timed out";

// Suspends the calling coroutine for `duration` (not at all when it is zero or negative).
Task<void> sleep(Duration duration);
Task<void> sleep_until(Instant deadline);

namespace detail {
// Runs `work` against a timer; true when `work` ended first. An exception from `work` is
// rethrown; when the time limit passes first, `work` is cancelled and awaited before this
// returns false.
Task<bool> race_deadline(Task<void> work, Duration limit);
}  // namespace detail

// Awaits `task` for at most `limit`. The result is the task's value, or the error kTimedOut when
// the limit passed first; the task is then cancelled (it unwinds before timeout() returns). An
// exception from the task propagates. Cancelling the caller cancels the task.
template <class T>
Task<base::Result<T>> timeout(Task<T> task, Duration limit) {
  auto slot = std::make_shared<detail::Slot<detail::Stored<T>>>();
  if (!co_await detail::race_deadline(detail::fill<T>(std::move(task), slot), limit)) {
    co_return base::fail(base::ErrorKind::TimedOut, std::string(kTimedOut));
  }
  if constexpr (std::is_void_v<T>) {
    co_return base::ok();
  } else {
    co_return slot->take();
  }
}

// A repeating tick. The first tick is due one period after construction, each later one a period
// after the previous one was due. When a tick is noticed late by a period or more (a blocked
// thread, a sleeping device), the missed ticks are skipped and the next one is due a period after
// that late tick: ticks never come in a burst.
class Interval {
 public:
  explicit Interval(Duration period) : period_(period), next_(now() + period) {}

  // Waits for the next tick.
  Task<void> tick();

  Duration period() const { return period_; }

 private:
  Duration period_;
  Instant next_;
};

// A one-shot timer that calls a function on its executor when it fires. Arming it again replaces
// the pending shot; cancel() and destruction make sure the function is not called any more, even
// when its expiry was already queued. Use it on its executor's thread only, and destroy it
// before the executor's context.
class Timer {
 public:
  explicit Timer(Executor executor);
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  // Calls `on_fire` once, `after` from now, unless the timer is re-armed or cancelled first.
  void arm(Duration after, std::move_only_function<void()> on_fire);
  void cancel();
  // Armed and not yet fired or cancelled.
  bool armed() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace rt
