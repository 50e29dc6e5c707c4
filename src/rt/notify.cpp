#include "rt/notify.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

#include "rt/detail/condition.hpp"

namespace rt {

struct Notify::State {
  std::mutex mutex;
  detail::Condition condition{mutex};
  std::size_t waiting = 0;       // tasks inside notified()
  std::size_t wakes = 0;         // notify_one() calls meant for waiting tasks
  bool permit = false;           // a notify_one() that found nobody to wake
  std::uint64_t generation = 0;  // raised by notify_waiters()
};

namespace {

// Leaves notified(). A wake meant for a waiter that leaves without taking it (cancelled) passes
// on as a permit, so that it is not lost.
class Leave {
 public:
  explicit Leave(Notify::State& state) : state_(state) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() {
    std::lock_guard lock(state_.mutex);
    --state_.waiting;
    if (state_.wakes > state_.waiting) {
      state_.wakes = state_.waiting;
      state_.permit = true;
      state_.condition.notify_all();
    }
  }

 private:
  Notify::State& state_;
};

}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(state_->mutex);
  if (state_->waiting > state_->wakes) {
    ++state_->wakes;
  } else {
    state_->permit = true;
  }
  state_->condition.notify_all();
}

void Notify::notify_waiters() const {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->wakes = 0;
  state_->condition.notify_all();
}

bool Notify::try_notified() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

Task<void> Notify::notified() const {
  auto state = state_;
  std::uint64_t generation;
  {
    std::lock_guard lock(state->mutex);
    if (state->permit) {
      state->permit = false;
      co_return;
    }
    generation = state->generation;
    ++state->waiting;
  }
  Leave leave(*state);
  for (;;) {
    co_await state->condition.wait(
        [&] { return state->wakes > 0 || state->permit || state->generation != generation; });
    std::lock_guard lock(state->mutex);
    if (state->generation != generation) co_return;
    if (state->wakes > 0) {
      --state->wakes;
      co_return;
    }
    if (state->permit) {
      state->permit = false;
      co_return;
    }
  }
}

}  // namespace rt
