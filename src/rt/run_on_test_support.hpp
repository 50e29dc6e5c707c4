#pragma once

// For tests: a look at (or a change of) state that belongs to one executor's thread, such as an
// actor's fields, made on that thread between its handlers.

#include <type_traits>
#include <utility>

#include "rt/test_support.hpp"

namespace rt::test_support {

// Runs `f(*object)` on `executor` and blocks until it gives its result.
template <class T, class F>
auto run_on(Executor executor, T* object, F f) {
  using R = std::invoke_result_t<F&, T&>;
  auto run = [](F f, T* object) -> Task<R> {
    if constexpr (std::is_void_v<R>) {
      f(*object);
      co_return;
    } else {
      co_return f(*object);
    }
  };
  return block_on(std::move(executor), run(std::move(f), object));
}

}  // namespace rt::test_support
