#pragma once

// What the database benchmarks share: a throw-away data directory (the XDG variables point
// into it while a Scratch lives) and one event loop to run the stores' tasks on.

#include <chrono>
#include <utility>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"

namespace tessarin_bench {

using Scratch = tessarin_core::test_support::XdgDirs;

inline rt::Arbiter& loop() {
  static rt::Arbiter arbiter("bench");
  return arbiter;
}

// Runs the task on the loop; a benchmark's set-up may take long.
template <class T>
T block(rt::Task<T> task) {
  return rt::test_support::block_on(loop().executor(), std::move(task), std::chrono::minutes(10));
}

}  // namespace tessarin_bench
