#pragma once

// A channel for exactly one value.
//
//   auto [tx, rx] = rt::oneshot::channel<Ack>();
//   tx.send(Ack{});                                  // from any thread, once
//   std::optional<Ack> ack = co_await rx.receive();  // nothing when tx was dropped unsent
//   std::optional<Ack> ack = rx.blocking_receive_for(2s);  // from a thread without event loop
//
// Semantics:
// - The sender sees a closed receiver (is_closed()) once the receiver was destroyed or closed;
//   sending then fails and drops the value.
// - The receiver gets nothing when the sender is destroyed without sending.
// - Both ends are movable, not copyable, and may be used from any thread.

#include <memory>
#include <optional>
#include <utility>

#include "rt/clock.hpp"
#include "rt/detail/slot.hpp"
#include "rt/executor.hpp"

namespace rt::oneshot {

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~Sender() {
    if (slot_) slot_->drop();
  }

  // Delivers the value. False, dropping it, when the receiver is closed or a value was sent.
  bool send(T value) { return slot_->set(std::move(value)); }
  bool is_closed() const { return slot_->receiver_closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~Receiver() {
    if (slot_) slot_->close_receiver();
  }

  // The value, or nothing when the sender was dropped without sending. Cancellable. The value
  // can be taken once, by any of the receiving functions.
  Task<std::optional<T>> receive() {
    auto slot = slot_;
    if (co_await slot->wait() != detail::SlotBase::State::Value) co_return std::nullopt;
    co_return slot->take();
  }
  // The value if it is there now.
  std::optional<T> try_receive() {
    if (slot_->state() != detail::SlotBase::State::Value) return std::nullopt;
    return slot_->take();
  }
  // Blocks the calling thread for at most `limit`; nothing when the time runs out first or the
  // sender was dropped.
  std::optional<T> blocking_receive_for(Duration limit) {
    return blocking_take(Clock::now() + limit);
  }
  // Blocks the calling thread without a time limit; nothing when the sender was dropped.
  std::optional<T> blocking_receive() { return blocking_take(std::nullopt); }
  // Refuses the value from now on; the sender sees is_closed().
  void close() { slot_->close_receiver(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  std::optional<T> blocking_take(std::optional<Instant> deadline) {
    if (slot_->wait_blocking_until(deadline) != detail::SlotBase::State::Value) return std::nullopt;
    return slot_->take();
  }

  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(slot), Receiver<T>(slot)};
}

}  // namespace rt::oneshot
