#include "rt/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace rt {

Task<void> sleep(Duration duration) {
  co_await sleep_until(now() + duration);
}

Task<void> sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<bool> race_deadline(Task<void> work, Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, work_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(work), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // When the caller itself was cancelled, both sides end early: report that, not a time-out.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return true;
  }
  co_return false;
}

}  // namespace detail

Task<void> Interval::tick() {
  co_await sleep_until(next_);
  Instant current = now();
  next_ += period_;
  if (next_ <= current) next_ = current + period_;
}

struct Timer::Impl {
  explicit Impl(Executor executor) : timer(std::move(executor)) {}

  asio::steady_timer timer;
  std::move_only_function<void()> on_fire;
  std::uint64_t generation = 0;
};

Timer::Timer(Executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}
Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    if (impl_) cancel();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Timer::~Timer() {
  if (impl_) cancel();
}

void Timer::arm(Duration after, std::move_only_function<void()> on_fire) {
  cancel();
  impl_->on_fire = std::move(on_fire);
  impl_->timer.expires_after(after);
  impl_->timer.async_wait(
      [impl = impl_, generation = impl_->generation](boost::system::error_code ec) {
        if (ec || impl->generation != generation || !impl->on_fire) return;
        auto on_fire = std::move(impl->on_fire);
        impl->on_fire = nullptr;
        on_fire();
      });
}

void Timer::cancel() {
  ++impl_->generation;
  impl_->on_fire = nullptr;
  impl_->timer.cancel();
}

bool Timer::armed() const {
  return impl_ && static_cast<bool>(impl_->on_fire);
}

}  // namespace rt
