#pragma once

// Part of tessarin_core::runtime_fs: blocking work run on the blocking worker pool and awaited.
// A failure of the worker task itself (an exception that escaped the work) comes back as a
// value, so that each operation can say in its own words which task failed, or decide that
// such a failure changes nothing. A cancellation of the awaiting task is not such a failure:
// it goes on unwinding the caller.

#include <exception>
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/blocking.hpp"

namespace tessarin_core::runtime_fs {

// Why a worker task gave no value: the text of the exception that escaped it.
struct TaskFailure {
  std::string message;
};

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

// Runs `function` on the blocking pool and gives its value, or the worker task's failure.
template <class F>
rt::Task<TaskResult<std::invoke_result_t<F&>>> run_blocking(F function) {
  using T = std::invoke_result_t<F&>;
  auto guarded = [function = std::move(function)]() mutable -> TaskResult<T> {
    try {
      if constexpr (std::is_void_v<T>) {
        function();
        return {};
      } else {
        return function();
      }
    } catch (const std::exception& e) {
      return std::unexpected(TaskFailure{e.what()});
    } catch (...) {
      return std::unexpected(TaskFailure{"unknown exception"});
    }
  };
  co_return co_await rt::spawn_blocking(std::move(guarded));
}

// run_blocking for work whose worker task must not fail: when it does, the calling task stops
// with `fatal` as its failure.
template <class F>
rt::Task<std::invoke_result_t<F&>> run_blocking_or_stop(F function, const char* fatal) {
  auto outcome = co_await run_blocking(std::move(function));
  if (!outcome) throw std::runtime_error(fatal);
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*outcome);
}

}  // namespace tessarin_core::runtime_fs
