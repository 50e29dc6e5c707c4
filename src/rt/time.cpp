/*
 * Implements sleeping, a race between a task and a time limit, periodic ticks and a one-shot
 * timer. Each wait checks the paused-clock flag as it starts and goes either to a steady_timer or
 * to the paused clock's own wait. race_deadline() hands both kinds to race(), and Interval builds
 * on sleep_until(). Timer shares its state with its pending handlers and tells stale ones apart by
 * a generation number.
 */
#include "rt/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/detail/paused_clock.hpp"

namespace asio = boost::asio;

namespace rt {

Task<void> sleep(Duration duration) {
  co_await sleep_until(now() + duration);
}

Task<void> sleep_until(Instant deadline) {
  auto executor = co_await asio::this_coro::executor;
  if (detail::clock_paused.load(std::memory_order_relaxed)) {
    co_await detail::async_wait_paused(executor, deadline, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

namespace {
// `work` against `expiry`, a deferred wait for the deadline.
template <class Expiry>
Task<bool> race(Executor executor, Task<void> work, Expiry expiry) {
  // wait_for_one() cancels the slower side, but the group completes only when both have ended, so
  // `work` has unwound by the next line. order[0] is the index of the side that ended first: 0 for
  // the work, 1 for the expiry.
  auto [order, work_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(work), asio::deferred), std::move(expiry))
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
  // The limit came first, so work_error, usually just the cancellation, is dropped.
  co_return false;
}
}  // namespace

Task<bool> race_deadline(Task<void> work, Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  // The deferred waits are named before they are awaited: GCC 12 destroys such a temporary in a
  // co_await expression twice.
  if (clock_paused.load(std::memory_order_relaxed)) {
    auto expiry = async_wait_paused(executor, now() + limit, asio::deferred);
    bool won = co_await race(executor, std::move(work), std::move(expiry));
    co_return won;
  }
  asio::steady_timer timer(executor, limit);
  auto expiry = timer.async_wait(asio::deferred);
  bool won = co_await race(executor, std::move(work), std::move(expiry));
  co_return won;
}

}  // namespace detail

Task<void> Interval::tick() {
  co_await sleep_until(next_);
  Instant current = now();
  next_ += period_;
  // With a 30ms period and a tick due at 90ms: seen at 100ms, the next stays at 120ms; seen at
  // 120ms, it moves to 150ms.
  if (next_ <= current) next_ = current + period_;
}

struct Timer::Impl {
  explicit Impl(Executor executor) : timer(std::move(executor)) {}

  asio::steady_timer timer;
  // The pending wait on a paused clock; one signal per wait, kept alive by its handler.
  std::shared_ptr<asio::cancellation_signal> paused_wait;
  std::move_only_function<void()> on_fire;
  std::uint64_t generation = 0;
};

Timer::Timer(Executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}
Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Without this the old shot would still fire, because its handler holds the old Impl alive.
    if (impl_) cancel();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Timer::~Timer() {
  if (impl_) cancel();
}

void Timer::arm(Duration after, std::move_only_function<void()> on_fire) {
  // Must come before `fire` is built, which captures the generation that cancel() has just raised.
  cancel();
  impl_->on_fire = std::move(on_fire);
  auto fire = [impl = impl_, generation = impl_->generation](boost::system::error_code ec) {
    // An expiry that was already queued when cancel() ran still arrives without an error; only the
    // generation exposes it.
    if (ec || impl->generation != generation || !impl->on_fire) return;
    // Emptied before the call, so armed() is already false inside the function and it may arm the
    // timer again.
    auto on_fire = std::move(impl->on_fire);
    impl->on_fire = nullptr;
    on_fire();
  };
  if (detail::clock_paused.load(std::memory_order_relaxed)) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    impl_->paused_wait = signal;
    detail::async_wait_paused(
        impl_->timer.get_executor(), now() + after,
        asio::bind_cancellation_slot(
            signal->slot(),
            asio::bind_executor(impl_->timer.get_executor(),
                                [signal, fire = std::move(fire)](
                                    boost::system::error_code ec) mutable { fire(ec); })));
    return;
  }
  impl_->timer.expires_after(after);
  impl_->timer.async_wait(std::move(fire));
}

void Timer::cancel() {
  ++impl_->generation;
  impl_->on_fire = nullptr;
  impl_->timer.cancel();
  if (auto signal = std::move(impl_->paused_wait)) signal->emit(asio::cancellation_type::terminal);
}

bool Timer::armed() const {
  return impl_ && static_cast<bool>(impl_->on_fire);
}

}  // namespace rt
