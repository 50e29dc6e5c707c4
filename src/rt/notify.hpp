#pragma once

// Notify: a wake-up signal without data, for one task telling others that something happened.
//
//   rt::Notify done;                                  // copies share one signal
//   done.notify_one();                                // from any thread
//   co_await done.notified();
//   auto waited = co_await rt::timeout(done.notified(), 3s);  // with a time limit
//
// Semantics:
// - notify_one() wakes one waiting task; when none waits it stores a permit (at most one), and
//   the next notified() completes at once by taking it. So a signal sent before the waiter
//   arrives is not lost.
// - notify_waiters() wakes every task waiting at that moment and stores no permit.
// - A cancelled (or timed-out) notified() consumes nothing.

#include <cstdint>
#include <memory>

#include "rt/executor.hpp"

namespace rt {

class Notify {
 public:
  Notify();

  void notify_one() const;
  void notify_waiters() const;
  Task<void> notified() const;
  // Takes a stored permit without waiting; false when there is none.
  bool try_notified() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rt
