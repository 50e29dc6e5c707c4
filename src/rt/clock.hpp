#pragma once

// The runtime's monotonic clock: every deadline, timer and time limit of rt is measured on it.
// It never jumps with wall-clock changes; whether it advances while the device sleeps is the
// platform's choice (on Linux it does not).
//
// Tests can pause it for the whole process (rt::test_support::PausedClock): now() then stands still
// and every rt timer (sleep, sleep_until, timeout, Interval, Timer, an actor's run_later and
// run_interval) waits on the paused time, which moves only when the test advances it. Waits
// that block a thread (blocking_receive_for, rt::test_support::block_on and eventually) always
// measure real time: they are the test's safety nets. Without a paused clock, now() costs one
// relaxed atomic load more than the steady clock itself.

#include <atomic>
#include <chrono>

namespace rt {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

namespace detail {
// Set while a test has the clock paused.
extern std::atomic<bool> clock_paused;
// The paused time (the steady clock's time once the pause has ended).
Instant paused_now();
}  // namespace detail

inline Instant now() {
  if (detail::clock_paused.load(std::memory_order_relaxed)) [[unlikely]] {
    return detail::paused_now();
  }
  return Clock::now();
}

}  // namespace rt
