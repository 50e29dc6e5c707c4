#pragma once

// Tasks that must not overtake each other: each posted task starts once the one posted before
// it has ended.
//
//   rt::Serial writes;                      // copies share one queue
//   writes.post(executor, store_whole_list());
//   writes.post(executor, store_change());  // starts after store_whole_list() has ended
//
// Semantics: tasks run in the order they were posted, one at a time, on the executor given
// with the first task of a run. A task that fails is logged (target "rt") and the next one
// starts. Usable from any thread.

#include <memory>

#include "rt/executor.hpp"
#include "rt/task.hpp"

namespace rt {

class Serial {
  struct State;

 public:
  Serial();

  void post(const Executor& executor, Task<void> task) const;

 private:
  static Task<void> drain(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace rt
