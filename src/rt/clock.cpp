/*
 * Keeps the paused time and completes the waits whose deadline it reaches. start_paused_wait()
 * files an op in the current state's map by deadline; advance() moves the time, takes the due ops
 * out under the state's mutex and completes them after unlocking. The time is held twice, in the
 * state for the sleepers and as an atomic tick count for now(), so advance() updates both.
 */
#include "rt/clock.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "rt/detail/paused_clock.hpp"
#include "rt/test_support.hpp"

namespace rt::detail {

std::atomic<bool> clock_paused{false};

namespace {
// The paused time as a count of the steady clock's ticks, so that now() needs no lock.
std::atomic<Clock::rep> paused_ticks{0};
}  // namespace

Instant paused_now() {
  if (!clock_paused.load(std::memory_order_acquire)) return Clock::now();
  return Instant(Duration(paused_ticks.load(std::memory_order_acquire)));
}

class SleepOp;

struct PausedState {
  std::mutex mutex;
  std::condition_variable changed;
  Instant now;
  std::multimap<Instant, std::shared_ptr<SleepOp>> sleepers;
};

namespace {
std::mutex current_mutex;
std::shared_ptr<PausedState> current;  // guarded by current_mutex

std::shared_ptr<PausedState> current_state() {
  std::lock_guard lock(current_mutex);
  return current;
}
}  // namespace

class SleepOp final : public PendingOp {
 public:
  // Weak, because the state's map owns the op: a strong pointer back would keep both alive in a
  // cycle.
  explicit SleepOp(std::weak_ptr<PausedState> state) : state_(std::move(state)) {}

  // Under the state's mutex.
  void link(std::multimap<Instant, std::shared_ptr<SleepOp>>::iterator position) {
    position_ = position;
    linked_ = true;
  }
  // The caller erases the map entry; with the flag cleared, a later unlink() does not erase
  // through an invalid iterator.
  void unlinked() { linked_ = false; }

 private:
  void unlink() override {
    auto state = state_.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (!linked_) return;
    state->sleepers.erase(position_);
    linked_ = false;
    state->changed.notify_all();
  }

  std::weak_ptr<PausedState> state_;
  std::multimap<Instant, std::shared_ptr<SleepOp>>::iterator position_;
  bool linked_ = false;
};

void start_paused_wait(Instant deadline, const boost::asio::any_io_executor& executor,
                       boost::asio::cancellation_slot slot, PendingOp::Handler handler) {
  auto state = current_state();
  auto op = std::make_shared<SleepOp>(state);
  // Armed before it is filed: once in the map, the op may be completed by an advance() on another
  // thread.
  op->arm(executor, slot, std::move(handler));
  bool due = true;
  if (state) {
    std::lock_guard lock(state->mutex);
    // A deadline equal to the paused time is already due, as in advance(): at 100, a wait until
    // 100 completes at once and one until 101 is filed.
    if (deadline > state->now) {
      op->link(state->sleepers.emplace(deadline, op));
      due = false;
      state->changed.notify_all();
    }
  }
  if (due) op->try_complete({});
}

}  // namespace rt::detail

namespace rt::test_support {

PausedClock::PausedClock() : state_(std::make_shared<detail::PausedState>()) {
  std::lock_guard lock(detail::current_mutex);
  if (detail::current) throw std::logic_error("the clock is already paused");
  state_->now = Clock::now();
  detail::current = state_;
  // The ticks go first: a reader in paused_now() that sees the flag set also sees them.
  detail::paused_ticks.store(state_->now.time_since_epoch().count(), std::memory_order_release);
  detail::clock_paused.store(true, std::memory_order_release);
}

PausedClock::~PausedClock() {
  std::lock_guard lock(detail::current_mutex);
  detail::clock_paused.store(false, std::memory_order_release);
  detail::current = nullptr;
}

Instant PausedClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void PausedClock::advance(Duration by) {
  std::vector<std::shared_ptr<detail::SleepOp>> due;
  {
    std::lock_guard lock(state_->mutex);
    // The time does not move back: advance_to(7) at 10 passes -3 and leaves it at 10.
    if (by > Duration::zero()) state_->now += by;
    detail::paused_ticks.store(state_->now.time_since_epoch().count(), std::memory_order_release);
    auto& sleepers = state_->sleepers;
    // Moving from 4 to 6 with waits at 5, 5 and 8 takes both fives, in the order they were filed,
    // and leaves the 8. The time jumps in one step, so code woken for 5 reads 6.
    while (!sleepers.empty() && sleepers.begin()->first <= state_->now) {
      sleepers.begin()->second->unlinked();
      due.push_back(std::move(sleepers.begin()->second));
      sleepers.erase(sleepers.begin());
    }
    state_->changed.notify_all();
  }
  // In deadline order: sleepers on one executor wake in that order.
  for (auto& op : due) op->try_complete({});
}

void PausedClock::advance_to(Instant at) {
  advance(at - now());
}

std::size_t PausedClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<Instant> PausedClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  return state_->sleepers.begin()->first;
}

bool PausedClock::wait_for_sleepers(std::size_t count, Duration limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->sleepers.size() >= count; });
}

bool PausedClock::wait_for_deadline(Instant deadline, Duration limit) const {
  std::unique_lock lock(state_->mutex);
  // Looks for this exact deadline: a sleeper due one tick earlier or later does not count.
  return state_->changed.wait_for(lock, limit, [&] { return state_->sleepers.contains(deadline); });
}

}  // namespace rt::test_support
