#pragma once

// Blocking work (file input/output, database calls, libraries that block) never runs on an
// event-loop thread: spawn_blocking runs it on a pool of worker threads named "blocking" and
// resumes the awaiting coroutine on its own executor with the result.
//
//   std::string text = co_await rt::spawn_blocking([path] { return read_file(path); });
//
// Semantics:
// - The pool grows on demand (up to 64 threads); a thread idle for 10 s ends.
// - An exception thrown by the function is rethrown in the awaiting coroutine.
// - Cancelling the wait (an abort, a time limit) before the function has started drops it: it
//   never runs and the coroutine resumes at once with operation_aborted. Once the function runs,
//   the wait lasts until it has returned and then ends with operation_aborted (its result is
//   dropped), so the function may refer to the caller's locals. A database pool's run() waits
//   for a running function the same way (and then hands over its outcome).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/detail/slot.hpp"
#include "rt/executor.hpp"

namespace rt {

namespace detail {
// Runs `job` on the blocking pool; completes on the caller's executor when it has run.
Task<void> run_blocking(std::move_only_function<void()> job);

template <class T>
struct BlockingOutcome {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
};

template <class T, class F>
void run_function(F& function, BlockingOutcome<T>& outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      function();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(function());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
}
}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F function) {
  using T = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::BlockingOutcome<T>>();
  // A named job, not a temporary in the co_await expression: GCC 12 destroys such a temporary
  // twice.
  std::move_only_function<void()> job = [outcome, function = std::move(function)]() mutable {
    detail::run_function<T>(function, *outcome);
  };
  co_await detail::run_blocking(std::move(job));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

}  // namespace rt
