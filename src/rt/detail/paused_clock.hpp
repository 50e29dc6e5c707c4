#pragma once

// Internal to the runtime's .cpp files: waits on the paused clock of rt::test_support::PausedClock.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "rt/clock.hpp"
#include "rt/detail/pending_op.hpp"

namespace rt::detail {

// Completes `handler` (posted to `executor`) once the paused clock reaches `deadline`, or with
// operation_aborted when `slot` is cancelled first. With the pause already over, it completes
// at once.
void start_paused_wait(Instant deadline, const boost::asio::any_io_executor& executor,
                       boost::asio::cancellation_slot slot, PendingOp::Handler handler);

// A handler without an executor of its own completes on `executor`.
template <class Token>
auto async_wait_paused(const boost::asio::any_io_executor& executor, Instant deadline,
                       Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [executor, deadline](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto handler_executor = boost::asio::get_associated_executor(handler, executor);
        start_paused_wait(deadline, handler_executor, slot, std::move(handler));
      },
      token);
}

}  // namespace rt::detail
