/*
 * Separates cancellations from ordinary failures and throws the former on. For exceptions the
 * answer rests on first_of(), which unwraps nested races until it meets a plain exception; the
 * error-code overload instead asks the calling task's own cancellation state.
 */
#include "rt/cancel.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace rt {

namespace detail {

std::exception_ptr first_of(std::exception_ptr error) {
  for (;;) {
    try {
      std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
      if (!e.first_exception()) return error;
      error = e.first_exception();
    } catch (...) {
      return error;
    }
  }
}

}  // namespace detail

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(detail::first_of(std::move(error)));
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancelled() {
  std::exception_ptr current = std::current_exception();
  // The null check comes first because current_exception() is null outside a catch block, and
  // rethrowing a null pointer, as first_of() would, is undefined.
  if (current && is_cancellation(current)) std::rethrow_exception(current);
}

Task<void> rethrow_if_cancelled(boost::system::error_code ec) {
  if (ec != asio::error::operation_aborted) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

}  // namespace rt
