#pragma once

// The runtime's monotonic clock: every deadline, timer and time limit of rt is measured on it.
// It never jumps with wall-clock changes; whether it advances while the device sleeps is the
// platform's choice (on Linux it does not).

#include <chrono>

namespace rt {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

inline Instant now() {
  return Clock::now();
}

}  // namespace rt
