#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/clock.hpp"
#include "rt/detail/condition.hpp"
#include "rt/executor.hpp"

namespace rt::detail {

enum class PushResult { Ok, Full, Closed };

// A first-in first-out queue with any number of producers and one consumer, shared by the mpsc
// channels and the actor mailboxes. Capacity 0 means unbounded. The queue is closed for
// producers when the consumer closed it; the consumer sees the end when the queue is empty and
// either it closed the queue or no producer is left.
template <class T>
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  // Queues `value` when there is room and no producer waits for room before it (or always,
  // with `beyond_capacity`); leaves it untouched unless the result is Ok.
  PushResult try_push(T& value, bool beyond_capacity = false) {
    std::lock_guard lock(mutex_);
    if (closed_) return PushResult::Closed;
    if (!beyond_capacity && (full() || !waiting_.empty())) return PushResult::Full;
    queue_.push_back(std::move(value));
    readable_.notify_all();
    return PushResult::Ok;
  }

  // Waits for room, then queues `value`. Producers that wait are served in the order they
  // began to wait, so values sent one after another from one executor keep their order even
  // when the queue is full. False when the queue is closed (`value` is dropped).
  Task<bool> push(T value) {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (!full() && waiting_.empty()) {
        queue_.push_back(std::move(value));
        readable_.notify_all();
        co_return true;
      }
      ticket = next_ticket_++;
      waiting_.push_back(ticket);
    }
    for (;;) {
      try {
        co_await writable_.wait([&] { return closed_ || (!full() && waiting_.front() == ticket); });
      } catch (...) {
        std::lock_guard lock(mutex_);
        std::erase(waiting_, ticket);
        writable_.notify_all();  // the next in line may be first now
        throw;
      }
      std::lock_guard lock(mutex_);
      if (closed_) {
        std::erase(waiting_, ticket);
        co_return false;
      }
      if (!full() && waiting_.front() == ticket) {
        waiting_.pop_front();
        queue_.push_back(std::move(value));
        readable_.notify_all();
        if (!waiting_.empty()) writable_.notify_all();  // there may be room for the next one
        co_return true;
      }
    }
  }

  // The next value, or nothing once the queue is empty and has ended.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take();
  }

  Task<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || ended()) co_return take();
      }
      co_await readable_.wait([this] { return !queue_.empty() || ended(); });
    }
  }

  // Completes once a value is queued or the queue has ended; takes nothing.
  Task<void> ready() {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty() || ended()) co_return;
    }
    co_await readable_.wait([this] { return !queue_.empty() || ended(); });
  }

  // Blocks until a value or the end, or until the deadline (if any) passes.
  std::optional<T> pop_blocking_until(std::optional<Instant> deadline) {
    std::unique_lock lock(mutex_);
    readable_.wait_blocking_until(
        lock, [this] { return !queue_.empty() || ended(); }, deadline);
    return take();
  }

  // Refuses further values and wakes the producers that wait for room; what is queued stays.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    writable_.notify_all();
    readable_.notify_all();
  }

  // Closes the queue and hands back what it held, so the caller can destroy it unlocked.
  std::deque<T> close_and_drain() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    writable_.notify_all();
    readable_.notify_all();
    return std::exchange(queue_, {});
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Nothing is queued and nothing more can come.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && ended();
  }

  void add_producer() {
    std::lock_guard lock(mutex_);
    ++producers_;
  }

  void remove_producer() {
    std::lock_guard lock(mutex_);
    if (--producers_ == 0) readable_.notify_all();
  }

 private:
  bool full() const { return capacity_ != 0 && queue_.size() >= capacity_; }
  bool ended() const { return closed_ || producers_ == 0; }

  std::optional<T> take() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    writable_.notify_all();
    return value;
  }

  mutable std::mutex mutex_;
  Condition readable_{mutex_};
  Condition writable_{mutex_};
  std::deque<T> queue_;
  // Tickets of the producers waiting for room, oldest first.
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::size_t capacity_;
  std::size_t producers_ = 0;
  bool closed_ = false;
};

}  // namespace rt::detail
