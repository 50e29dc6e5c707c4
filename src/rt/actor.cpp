#include "rt/detail/actor_core.hpp"

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "rt/actor.hpp"
#include "rt/time.hpp"

namespace rt::detail {

namespace {

constexpr std::string_view kActorLogTarget = "rt";

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Holds the actor's cell, and the message of a continuation, for as long as the child task runs.
Task<void> keep_alive([[maybe_unused]] std::shared_ptr<CellBase> cell,
                      [[maybe_unused]] std::unique_ptr<Envelope> message, Task<void> body) {
  co_await std::move(body);
}

class StopWaiting {
 public:
  explicit StopWaiting(SlotBase& reply) : reply_(reply) {}
  StopWaiting(const StopWaiting&) = delete;
  StopWaiting& operator=(const StopWaiting&) = delete;
  ~StopWaiting() { reply_.close_receiver(); }

 private:
  SlotBase& reply_;
};

}  // namespace

Envelope::~Envelope() {
  if (reply_) reply_->drop();
}

Mailbox::Mailbox(std::size_t capacity) : queue_(capacity == 0 ? 1 : capacity) {
  queue_.add_producer();  // Only close() ends a mailbox.
}

Task<bool> Mailbox::push(std::unique_ptr<Envelope> envelope) {
  return queue_.push(std::move(envelope));
}

PushResult Mailbox::try_push(std::unique_ptr<Envelope>& envelope, bool beyond_capacity) {
  return queue_.try_push(envelope, beyond_capacity);
}

Task<std::unique_ptr<Envelope>> Mailbox::pop() {
  auto envelope = co_await queue_.pop();
  co_return envelope ? std::move(*envelope) : nullptr;
}

void Mailbox::close() {
  auto unhandled = queue_.close_and_drain();
  // Destroyed here, outside the queue's lock: each drops its reply.
}

Task<std::optional<base::Error>> exchange(std::shared_ptr<Mailbox> mailbox,
                                          std::unique_ptr<Envelope> envelope,
                                          std::shared_ptr<SlotBase> reply) {
  // However this ends (a reply, an error, a cancellation), the reply is no longer awaited, so
  // the actor drops the request if it is still queued.
  StopWaiting stop_waiting(*reply);
  if (!co_await mailbox->push(std::move(envelope)))
    co_return base::Error(base::ErrorKind::Closed, std::string(kMailboxClosed));
  switch (co_await reply->wait()) {
    case SlotBase::State::Value:
      co_return std::nullopt;
    case SlotBase::State::Error:
      co_return base::Error(reply->error()).context("handler failed");
    case SlotBase::State::Empty:
    case SlotBase::State::Dropped:
      break;
  }
  co_return base::Error(base::ErrorKind::Closed, std::string(kStoppedBeforeReply));
}

void post(Mailbox& mailbox, std::unique_ptr<Envelope> envelope) {
  mailbox.try_push(envelope, true);
}

base::Result<void> offer(Mailbox& mailbox, std::unique_ptr<Envelope> envelope) {
  switch (mailbox.try_push(envelope, false)) {
    case PushResult::Ok:
      return base::ok();
    case PushResult::Full:
      return base::fail(base::ErrorKind::Full, std::string(kMailboxFull));
    case PushResult::Closed:
      break;
  }
  return base::fail(base::ErrorKind::Closed, std::string(kMailboxClosed));
}

CellBase::CellBase(Executor executor, std::size_t capacity)
    : executor_(std::move(executor)), mailbox_(std::make_shared<Mailbox>(capacity)) {}

CellBase::~CellBase() {
  mailbox_->close();
}

void CellBase::launch(std::shared_ptr<CellBase> cell) {
  Executor executor = cell->executor_;
  spawn_task(std::move(executor), run(std::move(cell)), std::make_shared<Slot<std::monostate>>());
}

Task<void> CellBase::run(std::shared_ptr<CellBase> cell) {
  co_await cell->loop();
}

Task<void> CellBase::loop() {
  bool built = false;
  try {
    construct();
    built = true;
    call_started();
  } catch (...) {
    base::log::error(kActorLogTarget, "actor failed to start: {}",
                     describe(std::current_exception()));
    stop();
  }

  while (!stopping()) {
    if (exclusive_ != 0) co_await wait_not_exclusive();
    if (stopping()) break;
    std::unique_ptr<Envelope> envelope = co_await mailbox_->pop();
    if (!envelope) break;
    if (envelope->abandoned()) continue;
    try {
      envelope->deliver(*this, envelope);
    } catch (...) {
      // The handler may have left the actor's state half-updated: the actor stops.
      std::string message = describe(std::current_exception());
      base::log::error(kActorLogTarget, "actor handler failed: {}; stopping the actor", message);
      stop();  // before the reply, so that the requester finds the mailbox closed
      if (envelope) envelope->fail(std::move(message));
    }
  }

  stop();
  // Children may start others while they unwind; those are aborted before they run.
  while (!children_.empty()) {
    auto children = std::exchange(children_, {});
    for (const auto& child : children) abort_task(*child);
    for (const auto& child : children) co_await wait_task(child);
  }
  if (built) {
    try {
      call_stopped();
    } catch (...) {
      base::log::error(kActorLogTarget, "actor stopped() failed: {}",
                       describe(std::current_exception()));
    }
  }
  destroy_actor();
}

Task<void> CellBase::wait_not_exclusive() {
  // Only the actor's own thread changes exclusive_ and the stop flag, so the check needs no lock.
  auto ready = [this] { return exclusive_ == 0 || stopping(); };
  while (!ready()) co_await gate_.wait(ready);
}

void CellBase::stop() {
  {
    std::lock_guard lock(gate_mutex_);
    if (stop_requested_.exchange(true, std::memory_order_acq_rel)) return;
    gate_.notify_all();
  }
  mailbox_->close();
}

void CellBase::enter_exclusive() {
  std::lock_guard lock(gate_mutex_);
  ++exclusive_;
}

void CellBase::leave_exclusive() {
  std::lock_guard lock(gate_mutex_);
  --exclusive_;
  gate_.notify_all();
}

std::shared_ptr<TaskCore> CellBase::spawn_child(Task<void> body, std::shared_ptr<SlotBase> slot,
                                                std::unique_ptr<Envelope> message) {
  bool start_now = message != nullptr;
  auto core =
      spawn_task(executor_, keep_alive(shared_from_this(), std::move(message), std::move(body)),
                 std::move(slot), start_now);
  std::erase_if(children_, [](const auto& child) { return task_finished(*child); });
  children_.push_back(core);
  // A child started after the stop is aborted at once, and awaited like the others: the loop
  // must not destroy the actor under a continuation that stopped it and is now suspended.
  if (stopping()) abort_task(*core);
  return core;
}

void CellBase::start_continuation(Task<void> body, std::shared_ptr<SlotBase> reply,
                                  std::unique_ptr<Envelope> message) {
  if (!reply) reply = std::make_shared<Slot<std::monostate>>();
  // An exception escaping the continuation stops the actor as one escaping a handler does;
  // the requester gets it as the handler's failure.
  auto guarded = [](CellBase& cell, Task<void> body) -> Task<void> {
    try {
      co_await std::move(body);
    } catch (...) {
      if (!cell.stopping()) {
        base::log::error(kActorLogTarget, "actor handler failed: {}; stopping the actor",
                         describe(std::current_exception()));
        cell.stop();
      }
      throw;
    }
  };
  spawn_child(guarded(*this, std::move(body)), std::move(reply), std::move(message));
}

namespace {

// A timer of a context: its callback, and the task that waits for it to fall due.
struct ContextTimer {
  std::move_only_function<void()> callback;
  std::shared_ptr<TaskCore> task;
  bool queued = false;  // a tick waits in the mailbox
};

// A due timer callback, queued in the mailbox so that it runs between messages like a handler.
class Tick final : public Envelope {
 public:
  explicit Tick(std::shared_ptr<ContextTimer> timer)
      : Envelope(nullptr), timer_(std::move(timer)) {}

  void deliver(CellBase&, std::unique_ptr<Envelope>&) override {
    timer_->queued = false;
    // Aborted after it fell due: it does not run.
    if (task_abort_requested(*timer_->task)) return;
    timer_->callback();
  }

 private:
  std::shared_ptr<ContextTimer> timer_;
};

}  // namespace

void CellBase::queue_tick(const std::shared_ptr<void>& timer) {
  auto context_timer = std::static_pointer_cast<ContextTimer>(timer);
  if (stopping() || context_timer->queued) return;  // a tick still queued covers this one
  context_timer->queued = true;
  post(*mailbox_, std::make_unique<Tick>(std::move(context_timer)));
}

AbortHandle CellBase::run_later(Duration delay, std::move_only_function<void()> callback) {
  auto timer = std::make_shared<ContextTimer>();
  timer->callback = std::move(callback);
  auto body = [](CellBase& cell, Duration delay,
                 std::shared_ptr<ContextTimer> timer) -> Task<void> {
    co_await sleep(delay);
    cell.queue_tick(timer);
  };
  timer->task = spawn_child(body(*this, delay, timer), std::make_shared<Slot<std::monostate>>());
  return TaskAccess::abort_handle(timer->task);
}

AbortHandle CellBase::run_interval(Duration period, std::move_only_function<void()> callback) {
  auto timer = std::make_shared<ContextTimer>();
  timer->callback = std::move(callback);
  auto body = [](CellBase& cell, Duration period,
                 std::shared_ptr<ContextTimer> timer) -> Task<void> {
    Interval interval(period);
    for (;;) {
      co_await interval.tick();
      if (cell.stopping()) co_return;
      cell.queue_tick(timer);
    }
  };
  timer->task = spawn_child(body(*this, period, timer), std::make_shared<Slot<std::monostate>>());
  return TaskAccess::abort_handle(timer->task);
}

}  // namespace rt::detail

namespace rt {

ExclusiveGuard::ExclusiveGuard(std::shared_ptr<detail::CellBase> cell) : cell_(std::move(cell)) {
  cell_->enter_exclusive();
}

ExclusiveGuard::~ExclusiveGuard() {
  if (cell_) cell_->leave_exclusive();
}

ExclusiveGuard detail::ContextAccess::exclusive(CellBase& cell) {
  return ExclusiveGuard(cell.shared_from_this());
}

}  // namespace rt
