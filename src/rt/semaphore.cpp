/*
 * Hands out permits from a mutex-guarded count that the semaphore and its permits co-own, so a
 * permit can be returned after the semaphore is gone. A destroyed permit and add_permits() both go
 * through give(), which wakes all waiters to compete again.
 */
#include "rt/semaphore.hpp"

#include <mutex>
#include <utility>

#include "rt/detail/condition.hpp"

namespace rt {

struct Semaphore::State {
  explicit State(std::size_t permits) : available(permits) {}

  // The caller must hold the mutex; give() locks it itself.
  bool try_take() {
    if (available == 0) return false;
    --available;
    return true;
  }

  void give(std::size_t count) {
    std::lock_guard lock(mutex);
    available += count;
    condition.notify_all();
  }

  std::mutex mutex;
  detail::Condition condition{mutex};
  std::size_t available;
};

Semaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

Semaphore::Permit::~Permit() {
  if (state_) state_->give(1);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Task<Semaphore::Permit> Semaphore::acquire() const {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->try_take()) co_return Permit(state);
    }
    // Waiting reserves nothing: with three waiters and one permit given, one takes it and the
    // others loop.
    co_await state->condition.wait([&] { return state->available > 0; });
  }
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_take()) return std::nullopt;
  return Permit(state_);
}

void Semaphore::add_permits(std::size_t count) const {
  state_->give(count);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace rt
