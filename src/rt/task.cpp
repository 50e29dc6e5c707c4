/*
 * Runs a coroutine on an executor and records how it ended in a shared slot. spawn_task() creates
 * a TaskCore, which holds the slot and the cancellation signal, and launch() hands the body to
 * co_spawn with a completion that calls finish(). Until then a CancelOnDrop owns a reference to
 * the core, so a task destroyed at an earlier stage is still reported as cancelled. Joining waits
 * on the slot, while an abort sets a flag and emits the signal through the executor.
 */
#include "rt/task.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "rt/cancel.hpp"
#include "rt/detail/pending_op.hpp"

namespace asio = boost::asio;

namespace rt::detail {

namespace {
constexpr std::string_view kTaskLogTarget = "rt";
constexpr std::string_view kCancelled = "task was cancelled";
}  // namespace

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(Executor executor, std::shared_ptr<SlotBase> slot)
      : executor_(std::move(executor)), slot_(std::move(slot)) {}

  const Executor& executor() const { return executor_; }
  // There is no separate flag for the end: a task has ended as soon as its slot leaves Empty.
  bool finished() const { return slot_->state() != SlotBase::State::Empty; }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

  void abort() {
    // The exchange lets only the first caller through, so the signal is queued at most once. The
    // flag is set before that, which lets launch() see an abort whose signal is still queued.
    if (abort_requested_.exchange(true, std::memory_order_acq_rel) || finished()) return;
    // The signal belongs to the task's executor: emit it there, never from a foreign thread.
    post_in_turn(executor_, [self = shared_from_this()] {
      // Tested again because the task may have ended while this work waited in the queue.
      if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // The coroutine ended; `error` is what escaped it, if anything.
  void finish(std::exception_ptr error) {
    if (!error) {
      slot_->drop();  // The body stores its value itself; this only covers a body that did not.
      return;
    }
    // Both conditions matter: a cancellation error that escapes a task nobody aborted falls
    // through and is reported as a failure.
    if (abort_requested() && is_cancellation(error)) {
      slot_->drop();
      return;
    }
    try {
      std::rethrow_exception(first_of(std::move(error)));
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  }

  void cancel() { slot_->drop(); }

  Task<void> wait() {
    // The copy lives in the coroutine frame and keeps the slot alive for the whole wait, even if
    // the core is destroyed meanwhile.
    auto slot = slot_;
    co_await slot->wait();
  }

 private:
  void fail(const std::string& message) {
    // Logged before the slot is filled, so whoever sees the failure through join() can rely on the
    // log line having been written.
    base::log::error(kTaskLogTarget, "task failed: {}", message);
    slot_->fail(message);
  }

  Executor executor_;
  std::shared_ptr<SlotBase> slot_;
  std::atomic<bool> abort_requested_{false};
  asio::cancellation_signal signal_;
};

namespace {

// Marks the task cancelled if it is destroyed before it could report (its executor's context
// was destroyed first).
class CancelOnDrop {
 public:
  explicit CancelOnDrop(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  // Moving empties the source pointer, so of all the guards a core passes through only the last
  // one reports.
  CancelOnDrop(CancelOnDrop&& other) noexcept = default;
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  ~CancelOnDrop() {
    if (core_) core_->cancel();
  }

  std::shared_ptr<TaskCore> release() { return std::move(core_); }
  TaskCore& core() const { return *core_; }

 private:
  std::shared_ptr<TaskCore> core_;
};

class Completion {
 public:
  explicit Completion(std::shared_ptr<TaskCore> core) : guard_(std::move(core)) {}

  // The guard is released first; otherwise its destructor would also call cancel() on a task that
  // has just reported its end. If the handler is destroyed without being called, the guard still
  // does that.
  void operator()(std::exception_ptr error) { guard_.release()->finish(error); }

 private:
  CancelOnDrop guard_;
};

void launch(CancelOnDrop guard, Task<void> body) {
  // The reference stays valid after guard.release(), whichever argument below is evaluated first,
  // because the Completion then owns the core.
  TaskCore& core = guard.core();
  if (core.abort_requested()) return;  // `guard` reports the task cancelled.
  asio::co_spawn(
      core.executor(), std::move(body),
      asio::bind_cancellation_slot(core.cancellation_slot(), Completion(guard.release())));
}

}  // namespace

std::shared_ptr<TaskCore> spawn_task(Executor executor, Task<void> body,
                                     std::shared_ptr<SlotBase> slot, bool start_now) {
  auto core = std::make_shared<TaskCore>(executor, std::move(slot));
  CancelOnDrop guard(core);
  if (start_now) {
    launch(std::move(guard), std::move(body));
  } else {
    // If the executor discards this function without running it, the captured guard marks the task
    // cancelled.
    post_in_turn(executor, [guard = std::move(guard), body = std::move(body)]() mutable {
      launch(std::move(guard), std::move(body));
    });
  }
  return core;
}

void abort_task(TaskCore& core) {
  core.abort();
}

bool task_abort_requested(const TaskCore& core) {
  return core.abort_requested();
}

bool task_finished(const TaskCore& core) {
  return core.finished();
}

Task<void> wait_task(std::shared_ptr<TaskCore> core) {
  co_await core->wait();
}

JoinError join_error(const SlotBase& slot) {
  // Expects a slot that ended without a value: every state other than Error is reported as
  // cancelled.
  if (slot.state() == SlotBase::State::Error) return {JoinError::Kind::Failed, slot.error()};
  return {JoinError::Kind::Cancelled, std::string(kCancelled)};
}

}  // namespace rt::detail

namespace rt {

void spawn_detached(Executor executor, Task<void> task) {
  // Nobody reads this slot; it gives the core a place to record the end. The body stores no value,
  // so a normal end leaves it dropped.
  detail::spawn_task(std::move(executor), std::move(task),
                     std::make_shared<detail::Slot<std::monostate>>());
}

TaskSet& TaskSet::operator=(TaskSet&& other) {
  // Without this check, assigning a set to itself would abort its own tasks.
  if (this != &other) {
    abort_all();
    tasks_ = std::move(other.tasks_);
  }
  return *this;
}

void TaskSet::track(AbortHandle handle) {
  std::erase_if(tasks_, [](const AbortHandle& task) { return task.is_finished(); });
  tasks_.push_back(std::move(handle));
}

void TaskSet::abort_all() {
  for (const auto& task : tasks_) task.abort();
  tasks_.clear();
}

std::size_t TaskSet::size() const {
  return std::count_if(tasks_.begin(), tasks_.end(),
                       [](const AbortHandle& task) { return !task.is_finished(); });
}

}  // namespace rt
