#pragma once

// Multi-producer single-consumer channels, bounded and unbounded.
//
//   auto [tx, rx] = rt::mpsc::channel<Job>(32);         // bounded: send() waits for room
//   auto [utx, urx] = rt::mpsc::unbounded_channel<Job>();  // unbounded: send() never waits
//
// Semantics:
// - Values arrive in the order they were queued; senders may live on any thread and be copied
//   freely (each copy counts as a sender).
// - The receiver sees the end (receive() gives nothing) once the queue is empty and every
//   sender is gone, or after it closed the channel itself.
// - Senders see a closed receiver: sending fails with "channel closed" once the receiver was
//   closed or destroyed (its queued values are then dropped), and is_closed() tells it.
// - A bounded sender waiting for room is woken when the receiver takes a value or closes.
//   Cancelling the wait drops the value.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/detail/channel_core.hpp"
#include "rt/executor.hpp"

namespace rt::mpsc {

inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kChannelFull = "channel full";

namespace detail {

template <class T>
using Core = rt::detail::ChannelCore<T>;

// Builds the channel ends.
struct Access {
  template <class End, class T>
  static End make(std::shared_ptr<Core<T>> core) {
    return End(std::move(core));
  }
};

// A counted producer handle shared by both sender kinds.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : core_(other.core_) { core_->add_producer(); }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    SenderBase copy(other);
    std::swap(core_, copy.core_);
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~SenderBase() {
    if (core_) core_->remove_producer();
  }

  // The receiver was closed or destroyed.
  bool is_closed() const { return core_->closed(); }

  // Both address the same channel.
  friend bool operator==(const SenderBase& a, const SenderBase& b) { return a.core_ == b.core_; }

 protected:
  explicit SenderBase(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {
    core_->add_producer();
  }

  static base::Result<void> to_result(rt::detail::PushResult result) {
    switch (result) {
      case rt::detail::PushResult::Ok:
        return base::ok();
      case rt::detail::PushResult::Full:
        return base::fail(std::string(kChannelFull));
      case rt::detail::PushResult::Closed:
        break;
    }
    return base::fail(std::string(kChannelClosed));
  }

  std::shared_ptr<Core<T>> core_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Receiver() {
    if (core_) core_->close_and_drain();
  }

  // The next value; nothing once every sender is gone and the queue is empty, or after close().
  Task<std::optional<T>> receive() {
    auto core = core_;
    co_return co_await core->pop();
  }
  // The next value if one is queued now.
  std::optional<T> try_receive() { return core_->try_pop(); }
  // Completes once a value is queued or the channel has ended, taking nothing: a receiver that
  // waits on several sources at once awaits this on each (cancelling the others loses no value)
  // and then takes the value with try_receive (nothing there means the channel has ended).
  Task<void> ready() {
    auto core = core_;
    co_await core->ready();
  }
  // The channel has ended and nothing is left to receive.
  bool is_ended() const { return core_->drained(); }
  // Blocks the calling thread for at most `limit`; nothing when the time runs out or the
  // channel has ended. For threads without an event loop (the GUI thread waiting for
  // acknowledgements at shutdown).
  std::optional<T> blocking_receive_for(Duration limit) {
    return core_->pop_blocking_until(Clock::now() + limit);
  }
  // Blocks the calling thread without a time limit; nothing once the channel has ended.
  std::optional<T> blocking_receive() { return core_->pop_blocking_until(std::nullopt); }
  // Refuses further values; the queued ones can still be received.
  void close() { core_->close(); }

 private:
  friend struct detail::Access;
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::Core<T>> core_;
};

// The sending side of a bounded channel.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Waits for room, then queues. Fails with kChannelClosed when the receiver is closed.
  Task<base::Result<void>> send(T value) const {
    auto core = this->core_;
    if (!co_await core->push(std::move(value))) co_return base::fail(std::string(kChannelClosed));
    co_return base::ok();
  }
  // Queues without waiting; fails with kChannelFull or kChannelClosed.
  base::Result<void> try_send(T value) const {
    return this->to_result(this->core_->try_push(value));
  }

 private:
  friend struct detail::Access;
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : detail::SenderBase<T>(std::move(core)) {}
};

// The sending side of an unbounded channel: sending never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues the value. Fails with kChannelClosed when the receiver is closed.
  base::Result<void> send(T value) const { return this->to_result(this->core_->try_push(value)); }

 private:
  friend struct detail::Access;
  explicit UnboundedSender(std::shared_ptr<detail::Core<T>> core)
      : detail::SenderBase<T>(std::move(core)) {}
};

// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity == 0 ? 1 : capacity);
  return {detail::Access::make<Sender<T>>(core), detail::Access::make<Receiver<T>>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::Core<T>>(0);
  return {detail::Access::make<UnboundedSender<T>>(core), detail::Access::make<Receiver<T>>(core)};
}

}  // namespace rt::mpsc
