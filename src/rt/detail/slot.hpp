#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/clock.hpp"
#include "rt/detail/condition.hpp"
#include "rt/executor.hpp"

namespace rt::detail {

// The type a slot stores for T: void becomes an empty value.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A place for one outcome, written once by one side and awaited by the other: the state behind
// oneshot channels, actor replies and task results.
class SlotBase {
 public:
  enum class State : std::uint8_t {
    Empty,    // nothing yet
    Value,    // a value was stored
    Error,    // failed with a message
    Dropped,  // the writing side went away without a value (closed, cancelled, stopped)
  };

  SlotBase() = default;
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;

  // Empty -> Error. False when the slot was already complete.
  bool fail(std::string message);
  // Empty -> Dropped. False when the slot was already complete.
  bool drop();

  // The reading side stopped waiting: later values are refused (see Slot::set).
  void close_receiver();
  bool receiver_closed() const;

  State state() const;
  // The message of an Error.
  std::string error() const;

  // Completes once the slot is no longer Empty. Cancellable.
  Task<State> wait();
  // Blocks until the slot is no longer Empty or the deadline (if any) passes.
  State wait_blocking_until(std::optional<Instant> deadline);

 protected:
  // Runs `store` and moves to Value, unless the slot is complete or its receiver closed.
  template <class Store>
  bool complete(Store&& store) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Empty || receiver_closed_) return false;
    store();
    state_ = State::Value;
    condition_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;

 private:
  bool finish(State state, std::string message);

  Condition condition_{mutex_};
  State state_ = State::Empty;
  bool receiver_closed_ = false;
  std::string error_;
};

template <class T>
class Slot final : public SlotBase {
 public:
  // Stores the value. False, dropping it, when the slot is complete or its receiver closed.
  bool set(T value) {
    return complete([&] { value_.emplace(std::move(value)); });
  }

  // Takes the stored value; only after the state became Value.
  T take() {
    std::lock_guard lock(mutex_);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

// Runs `task` and stores its result in `slot` (when there is one).
template <class T>
Task<void> fill(Task<T> task, std::shared_ptr<Slot<Stored<T>>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    if (slot) slot->set({});
  } else {
    T value = co_await std::move(task);
    if (slot) slot->set(std::move(value));
  }
}

}  // namespace rt::detail
