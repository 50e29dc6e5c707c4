#pragma once

// Runs a store function of tessarin_data::db::message (one that works on a connection the caller
// holds and throws SQLite::Exception) on a connection of a pool. For the sources of the store
// only.

#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message::detail {

template <class T>
struct AsResult {
  using type = base::Result<T>;
};
template <class T>
struct AsResult<base::Result<T>> {
  using type = base::Result<T>;
};

// What `function(db)` gives, as a Result (a function that gives a Result keeps it).
template <class F>
using OnResult = typename AsResult<std::invoke_result_t<F&, SQLite::Database&>>::type;

// `function` is kept in this coroutine's frame; the closure handed to the pool refers to it.
template <class F>
rt::Task<OnResult<F>> on_pool(Pool pool, F function) {
  co_return co_await pool.run([&](SQLite::Database& db) -> OnResult<F> {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, SQLite::Database&>>) {
      function(db);
      return base::ok();
    } else {
      return function(db);
    }
  });
}

}  // namespace tessarin_data::db::message::detail
