#pragma once

// The parts of the actor framework that do not depend on the actor or message types.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/detail/channel_core.hpp"
#include "rt/detail/condition.hpp"
#include "rt/detail/slot.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"

namespace rt::detail {

class CellBase;

// One message in a mailbox, with the slot its reply goes to (none for do_send and try_send).
class Envelope {
 public:
  explicit Envelope(std::shared_ptr<SlotBase> reply) : reply_(std::move(reply)) {}
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;
  // An envelope destroyed unanswered (its actor stopped first) drops the reply, so the
  // requester learns that no reply will come.
  virtual ~Envelope();

  // Runs the handler: a plain handler to its end, a continuation up to its first suspension.
  // A continuation takes over the reply and `self` (this envelope), so that the message it may
  // refer to lives as long as it runs.
  virtual void deliver(CellBase& cell, std::unique_ptr<Envelope>& self) = 0;

  // The requester stopped waiting for the reply.
  bool abandoned() const { return reply_ && reply_->receiver_closed(); }
  // The handler threw.
  void fail(std::string message) {
    if (reply_) reply_->fail(std::move(message));
  }

 protected:
  std::shared_ptr<SlotBase> reply_;
};

// An actor's bounded mailbox.
class Mailbox {
 public:
  explicit Mailbox(std::size_t capacity);

  // Waits for room, then queues. False when the mailbox is closed.
  Task<bool> push(std::unique_ptr<Envelope> envelope);
  // Queues without waiting; `beyond_capacity` ignores the limit.
  PushResult try_push(std::unique_ptr<Envelope>& envelope, bool beyond_capacity);
  // The next envelope; none once the mailbox is closed.
  Task<std::unique_ptr<Envelope>> pop();
  // Refuses new envelopes and destroys the queued ones (their requesters get no reply).
  void close();
  bool closed() const { return queue_.closed(); }

 private:
  ChannelCore<std::unique_ptr<Envelope>> queue_;
};

// Queues `envelope` (waiting for room) and waits for the reply in `reply`. Nothing when the
// reply is there, else the error that replaces it.
Task<std::optional<base::Error>> exchange(std::shared_ptr<Mailbox> mailbox,
                                          std::unique_ptr<Envelope> envelope,
                                          std::shared_ptr<SlotBase> reply);
// do_send: queues beyond the capacity; a closed mailbox drops the envelope.
void post(Mailbox& mailbox, std::unique_ptr<Envelope> envelope);
// try_send: queues when there is room.
base::Result<void> offer(Mailbox& mailbox, std::unique_ptr<Envelope> envelope);

template <class R>
Task<base::Result<R>> request(std::shared_ptr<Mailbox> mailbox, std::unique_ptr<Envelope> envelope,
                              std::shared_ptr<Slot<Stored<R>>> reply) {
  if (auto error = co_await exchange(std::move(mailbox), std::move(envelope), reply)) {
    co_return std::move(*error);
  }
  if constexpr (std::is_void_v<R>) {
    co_return base::ok();
  } else {
    co_return reply->take();
  }
}

// The actor-independent half of a running actor: its mailbox, its loop, its child tasks
// (continuations, context tasks and timers) and its exclusivity gate.
class CellBase : public std::enable_shared_from_this<CellBase> {
 public:
  CellBase(Executor executor, std::size_t capacity);
  CellBase(const CellBase&) = delete;
  CellBase& operator=(const CellBase&) = delete;
  virtual ~CellBase();

  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }
  const Executor& executor() const { return executor_; }

  // Starts the actor's loop on its executor.
  static void launch(std::shared_ptr<CellBase> cell);

  void stop();
  bool stopping() const { return stop_requested_.load(std::memory_order_acquire); }
  void enter_exclusive();
  void leave_exclusive();

  // A task on the actor's executor that ends before the actor does. With a `message` (the
  // envelope of a continuation, kept while it runs) it starts inline.
  std::shared_ptr<TaskCore> spawn_child(Task<void> body, std::shared_ptr<SlotBase> slot,
                                        std::unique_ptr<Envelope> message = nullptr);
  // Starts a continuation handler inline; `reply` gets its outcome.
  void start_continuation(Task<void> body, std::shared_ptr<SlotBase> reply,
                          std::unique_ptr<Envelope> message);
  // Timers whose callbacks are queued in the mailbox when they fall due (at most one tick of a
  // timer waits there at a time).
  AbortHandle run_later(Duration delay, std::move_only_function<void()> callback);
  AbortHandle run_interval(Duration period, std::move_only_function<void()> callback);

 protected:
  // Builds the actor; runs on the executor before started().
  virtual void construct() = 0;
  virtual void call_started() = 0;
  virtual void call_stopped() = 0;
  virtual void destroy_actor() = 0;

 private:
  // Queues a tick of a ContextTimer (actor.cpp) in the mailbox.
  void queue_tick(const std::shared_ptr<void>& timer);
  // The actor's life: build, started(), the messages, the stop, stopped().
  static Task<void> run(std::shared_ptr<CellBase> cell);
  Task<void> loop();
  Task<void> wait_not_exclusive();

  Executor executor_;
  std::shared_ptr<Mailbox> mailbox_;
  std::vector<std::shared_ptr<TaskCore>> children_;
  std::atomic<bool> stop_requested_{false};
  std::mutex gate_mutex_;
  Condition gate_{gate_mutex_};
  int exclusive_ = 0;
};

}  // namespace rt::detail
