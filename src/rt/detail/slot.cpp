/*
 * Records one outcome under a mutex and wakes whoever awaits or blocks on it; the first move away
 * from Empty wins.
 */
#include "rt/detail/slot.hpp"

namespace rt::detail {

bool SlotBase::finish(State state, std::string message) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Empty) return false;
  state_ = state;
  error_ = std::move(message);
  condition_.notify_all();
  return true;
}

bool SlotBase::fail(std::string message) {
  return finish(State::Error, std::move(message));
}

bool SlotBase::drop() {
  return finish(State::Dropped, {});
}

void SlotBase::close_receiver() {
  std::lock_guard lock(mutex_);
  // Wakes nobody and leaves state_ alone: fail() and drop() still succeed afterwards, since
  // finish() ignores this flag.
  receiver_closed_ = true;
}

bool SlotBase::receiver_closed() const {
  std::lock_guard lock(mutex_);
  return receiver_closed_;
}

SlotBase::State SlotBase::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string SlotBase::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

Task<SlotBase::State> SlotBase::wait() {
  for (;;) {
    if (State current = state(); current != State::Empty) co_return current;
    // The predicate reads state_ directly because it runs with the mutex held, where state() would
    // lock it again.
    co_await condition_.wait([this] { return state_ != State::Empty; });
  }
}

SlotBase::State SlotBase::wait_blocking_until(std::optional<Instant> deadline) {
  std::unique_lock lock(mutex_);
  condition_.wait_blocking_until(
      lock, [this] { return state_ != State::Empty; }, deadline);
  // Still Empty here means that the deadline passed first.
  return state_;
}

}  // namespace rt::detail
