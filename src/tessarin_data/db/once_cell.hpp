#pragma once

// A process-wide cell filled at most once by an asynchronous operation. Part of
// tessarin_data::db.
//
// Semantics: get_or_try_init() returns the stored value at once when the cell is filled (one
// atomic load and a copy). Otherwise one caller at a time runs the filling operation while
// the others wait without holding a thread; a waiter that gets its turn looks at the cell
// again first. A failed or cancelled filling leaves the cell empty and the next caller runs
// the whole operation again. A filled cell is never emptied or replaced.

#include <atomic>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "rt/semaphore.hpp"

namespace tessarin_data::db {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // A copy of the value, or none while the cell is empty.
  std::optional<T> get() const {
    if (!filled_.load(std::memory_order_acquire)) return std::nullopt;
    return *value_;
  }

  // `init` is called without arguments and gives an rt::Task<base::Result<T>>.
  template <class Init>
  rt::Task<base::Result<T>> get_or_try_init(Init init) {
    if (auto value = get()) co_return std::move(*value);
    rt::Semaphore::Permit permit = co_await filling_.acquire();
    if (auto value = get()) co_return std::move(*value);
    base::Result<T> made = co_await init();
    if (made) {
      value_.emplace(*made);
      filled_.store(true, std::memory_order_release);
    }
    co_return made;
  }

 private:
  rt::Semaphore filling_{1};
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace tessarin_data::db
