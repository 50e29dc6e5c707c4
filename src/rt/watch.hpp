#pragma once

// A watch channel: one sender publishes a value, any number of receivers read the latest one
// and wait for changes.
//
//   auto [tx, rx] = rt::watch::channel<ConnectionState>(ConnectionState::Disconnected);
//   tx.send(ConnectionState::Connecting);                  // replace
//   tx.send_modify([](ConnectionState& s) { ... });        // edit in place
//   { auto state = rx.borrow(); use(*state); }              // read under the shared lock
//   while (co_await rx.changed()) { auto state = rx.borrow(); ... }
//
// Semantics:
// - Every write (send or send_modify, also one that leaves the value as it was) is a change: it
//   wakes every receiver waiting in changed() and makes has_changed() true for every receiver.
// - Readers take a shared lock (borrow() returns a guard), writers an exclusive one, so a writer
//   waits only for the readers that hold a guard at that moment. Keep guards short and never
//   hold one across a co_await.
// - A receiver has seen the versions up to its last borrow_and_update() or changed(); a new
//   receiver has seen the value at the time it was made. Several changes between two looks are
//   seen as one.
// - changed() gives false once the sender is gone and nothing newer is unseen; the last value
//   stays readable.
// - All ends may be used from any thread. The sender is movable; receivers are copyable.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "rt/detail/condition.hpp"
#include "rt/executor.hpp"

namespace rt::watch {

namespace detail {

template <class T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}

  template <class F>
  void write(F&& edit) {
    {
      std::unique_lock lock(value_mutex);
      edit(value);
      version.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard lock(mutex);
    changes.notify_all();
  }

  void close() {
    std::lock_guard lock(mutex);
    sender_alive = false;
    changes.notify_all();
  }

  std::shared_mutex value_mutex;
  T value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::size_t> receivers{0};
  std::mutex mutex;
  rt::detail::Condition changes{mutex};
  bool sender_alive = true;
};

}  // namespace detail

// Read access to the value; holds the shared lock while it lives.
template <class T>
class Ref {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <class U>
  friend class Sender;
  template <class U>
  friend class Receiver;
  explicit Ref(detail::Shared<T>& shared) : lock_(shared.value_mutex), value_(&shared.value) {}

  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) {
    ++shared_->receivers;
  }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (shared_) --shared_->receivers;
  }

  // The current value; does not mark it seen.
  Ref<T> borrow() const { return Ref<T>(*shared_); }
  // The current value, marked seen.
  Ref<T> borrow_and_update() {
    Ref<T> ref(*shared_);
    seen_ = shared_->version.load(std::memory_order_acquire);
    return ref;
  }
  // A write happened since this receiver last looked.
  bool has_changed() const { return shared_->version.load(std::memory_order_acquire) != seen_; }

  // Waits for a write this receiver has not seen and marks it seen; false when the sender is
  // gone first. Cancellable.
  Task<bool> changed() {
    auto shared = shared_;
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        std::uint64_t version = shared->version.load(std::memory_order_acquire);
        if (version != seen_) {
          seen_ = version;
          co_return true;
        }
        if (!shared->sender_alive) co_return false;
      }
      co_await shared->changes.wait([&] {
        return shared->version.load(std::memory_order_acquire) != seen_ || !shared->sender_alive;
      });
    }
  }

 private:
  template <class U>
  friend class Sender;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared)
      : shared_(std::move(shared)), seen_(shared_->version.load(std::memory_order_acquire)) {
    ++shared_->receivers;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(T initial) : shared_(std::make_shared<detail::Shared<T>>(std::move(initial))) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (shared_) shared_->close();
  }

  // Replaces the value and wakes every receiver. The value is stored in any case; the result
  // tells whether any receiver exists to see it.
  bool send(T value) {
    shared_->write([&](T& current) { current = std::move(value); });
    return shared_->receivers.load() > 0;
  }
  // Edits the value in place under the exclusive lock, then wakes every receiver.
  template <class F>
  void send_modify(F&& edit) {
    shared_->write(std::forward<F>(edit));
  }
  Ref<T> borrow() const { return Ref<T>(*shared_); }
  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  Sender<T> sender(std::move(initial));
  Receiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace rt::watch
