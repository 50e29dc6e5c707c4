#pragma once

// Running tasks side by side on the caller's executor.
//
//   std::size_t first = co_await rt::first_of(outbound.ready(), rt::sleep(poll));
//   std::optional<std::optional<Chunk>> chunk;
//   auto keep_chunk = rt::keep(chunks.receive(), chunk);
//   if (co_await rt::first_of(std::move(keep_chunk), rt::sleep_until(deadline)) == 0) ...
//
// first_of waits for the first task that ends without an exception and gives its position; the
// others are cancelled and have unwound before it returns. A failed task does not end the wait;
// when every task fails, boost::asio::multiple_exceptions holding the first one's is thrown.
// both_of waits for both tasks; a failure cancels the other task and is thrown once that has
// unwound (as multiple_exceptions holding the first task's exception when both ended in one,
// the cancelled one usually does). Cancelling the caller cancels every task. These are Asio's
// `||` and `&&`.
//
// They are compiled once, whatever the tasks produce: Asio's operators instantiate their waiting
// machine (over a thousand functions) for every combination of result types in every unit that
// uses them. A task with a value hands it over through keep().

#include <cstddef>
#include <optional>
#include <utility>

#include "rt/executor.hpp"

namespace rt {

Task<std::size_t> first_of(Task<void> first, Task<void> second);
Task<std::size_t> first_of(Task<void> first, Task<void> second, Task<void> third);

Task<void> both_of(Task<void> first, Task<void> second);

// Runs `task` and stores its value in `out`, which must outlive the returned task. The value
// is stored whenever the task ends normally, also when it lost a first_of to another task that
// ended first: the position first_of returns tells which one won. Never inlined, for the reason
// mpsc::Receiver::receive is not: GCC 12 at -O2 can break the link of a small coroutine inlined
// into an inline caller.
template <class T>
[[gnu::noinline]] Task<void> keep(Task<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}

}  // namespace rt
