#pragma once

// The two types every asynchronous interface of the runtime speaks in.
//
// An Executor is a handle to an event loop: an Arbiter's thread, the Qt GUI thread (rt_qt) or
// any other Asio execution context. Every executor the runtime creates runs one handler at a
// time, so code running on one executor never races with other code on the same executor.
//
// A Task<T> is a lazily started coroutine that produces a T: nothing runs until it is awaited
// with co_await or handed to rt::spawn. A Task resumes on the executor it was started on.
//
// GCC 12 caveat: inside a co_await expression, an argument that has to be converted to the
// parameter's type (a lambda passed as std::move_only_function, an aggregate built in place)
// creates a temporary that is destroyed twice. Build such an argument as a named variable
// first; arguments of the parameter's own type are fine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace rt {

using Executor = boost::asio::any_io_executor;

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace rt
