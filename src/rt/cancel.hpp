#pragma once

// Cancellation as code sees it: an aborted task's waits (and those cut short by a time limit)
// end with boost::system::system_error(operation_aborted), which unwinds the coroutine. A catch
// block that turns failures into values must let that exception through, or the abort is lost:
//
//   try {
//     co_await work();
//   } catch (const std::exception& e) {
//     rt::rethrow_if_cancelled();
//     co_return base::fail(e.what());
//   }

#include <exception>

#include <boost/system/error_code.hpp>

#include "rt/executor.hpp"

namespace rt {

namespace detail {
// A race of awaitables (a || b, a && b) whose branches all failed throws them as one
// multiple_exceptions, nested when races are nested; an abort reaches every branch, so the
// first one tells a cancellation from a failure. This is that first one (`error` itself when it
// is no such bundle).
std::exception_ptr first_of(std::exception_ptr error);
}  // namespace detail

// True when `error` is the exception of a cancellation (also the first of several, as a race
// of awaitables throws them).
bool is_cancellation(std::exception_ptr error);

// Inside a catch block: rethrows the exception being handled when it is a cancellation.
void rethrow_if_cancelled();

// For an operation that reports its outcome as an error code: operation_aborted is a
// cancellation when the calling task was cancelled (then this throws it), and an error like
// any other when the operation was cut short otherwise (its object closed).
Task<void> rethrow_if_cancelled(boost::system::error_code ec);

}  // namespace rt
