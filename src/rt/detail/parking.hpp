#pragma once

// Internal to the runtime and the database pool: where a worker thread sleeps between jobs.

#include <chrono>

#include <semaphore.h>

namespace rt::detail {

// One sleeping thread's place: wake() ends one wait(), or the next one when none is under way.
// Whoever hands work to a sleeping worker wakes it with one system call, and the worker goes
// back to sleep with one: a condition variable costs a further system call at each wake-up,
// when the woken thread takes the mutex back in its contended state and releases it.
class Parking {
 public:
  Parking() noexcept;
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  ~Parking();

  void wait() noexcept;
  // False when `limit` passed without a wake-up.
  bool wait_for(std::chrono::nanoseconds limit) noexcept;
  void wake() noexcept;

 private:
  sem_t semaphore_;
};

}  // namespace rt::detail
