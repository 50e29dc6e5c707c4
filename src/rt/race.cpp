/*
 * Awaits Asio's operators over tasks without a value, so the variant from || tells only who won.
 */
#include "rt/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace rt {

using namespace boost::asio::experimental::awaitable_operators;

Task<std::size_t> first_of(Task<void> first, Task<void> second) {
  auto won = co_await (std::move(first) || std::move(second));
  co_return won.index();
}

Task<std::size_t> first_of(Task<void> first, Task<void> second, Task<void> third) {
  // Chained || gives one flat variant, so index() is 0, 1 or 2.
  auto won = co_await (std::move(first) || std::move(second) || std::move(third));
  co_return won.index();
}

Task<void> both_of(Task<void> first, Task<void> second) {
  co_await (std::move(first) && std::move(second));
}

}  // namespace rt
