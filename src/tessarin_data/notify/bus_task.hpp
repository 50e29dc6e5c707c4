#pragma once

// Part of tessarin_data::notify::freedesktop: bus calls of the notification operations, run on
// the blocking pool and awaited.

#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "tessarin_core/runtime_fs_task.hpp"

namespace tessarin_data::notify::freedesktop {

// Runs `job`, a bus call that gives a base::Result, on the blocking pool and gives its result;
// a failed worker task gives "notification D-Bus task panicked: " and the failure. Pass jobs
// as named values, never as temporaries of the co_await expression: GCC 12 destroys such a
// closure twice.
template <class F>
rt::Task<std::invoke_result_t<F&>> on_bus(F job) {
  auto outcome = co_await tessarin_core::runtime_fs::run_blocking(std::move(job));
  if (!outcome) {
    co_return base::fail("notification D-Bus task panicked: " + outcome.error().message);
  }
  co_return std::move(*outcome);
}

}  // namespace tessarin_data::notify::freedesktop
