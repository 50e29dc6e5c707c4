#pragma once

// Tasks: coroutines running on an executor, independently of whoever started them.
//
//   rt::JoinHandle<int> handle = rt::spawn(executor, compute());
//   handle.abort();                                   // from any thread
//   rt::JoinResult<int> result = co_await handle.join();
//   if (!result && result.error().is_cancelled()) ...
//
// Semantics:
// - spawn() never runs any of the task before it returns: the task starts from the executor's
//   queue, also when spawn() is called on the executor's own thread.
// - A task ends in one of three ways, which join() tells apart: finished (the value), cancelled
//   (it was aborted and unwound), or failed (it let an exception escape; the message is the
//   exception's what()). A failure is also logged at error level, target "rt", whether or not
//   anybody joins the task.
// - abort() asks the task to stop: the operation it is suspended in (or the next one it starts)
//   ends with boost::system::system_error(operation_aborted), the exception unwinds the
//   coroutine, so its destructors and catch blocks run, and join() reports cancelled. A task
//   aborted before it started never runs. A task that catches the cancellation and returns
//   normally is finished, not cancelled. A wait on spawn_blocking whose function already runs is
//   not cut short: it ends, cancelled, when the function has returned.
// - Dropping a JoinHandle detaches the task: it runs on.
// - When the executor's context is destroyed with the task still suspended, the coroutine is
//   destroyed (its destructors run) and the task counts as cancelled.
// - A task runs on one executor; abort() may be called from any thread. join() may be awaited
//   once per handle, from any executor.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt/detail/slot.hpp"
#include "rt/executor.hpp"

namespace rt {

// Why a task produced no value.
class JoinError {
 public:
  enum class Kind { Cancelled, Failed };

  JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_failed() const { return kind_ == Kind::Failed; }
  // "task was cancelled", or the escaped exception's what().
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

class TaskCore;
struct TaskAccess;

// Starts `body` on `executor`; its outcome goes into `slot` (a value stored by the body itself,
// a failure or a cancellation by the runtime). With `start_now` the body runs inline up to its
// first suspension; the caller must then be running on `executor`.
std::shared_ptr<TaskCore> spawn_task(Executor executor, Task<void> body,
                                     std::shared_ptr<SlotBase> slot, bool start_now = false);
void abort_task(TaskCore& core);
bool task_abort_requested(const TaskCore& core);
bool task_finished(const TaskCore& core);
// Completes when the task has ended, however it ended.
Task<void> wait_task(std::shared_ptr<TaskCore> core);
JoinError join_error(const SlotBase& slot);

}  // namespace detail

// Aborts a task and tells whether it has ended; copyable, usable from any thread.
class AbortHandle {
 public:
  void abort() const { detail::abort_task(*core_); }
  bool is_finished() const { return detail::task_finished(*core_); }

 private:
  template <class T>
  friend class JoinHandle;
  friend class TaskSet;
  friend struct detail::TaskAccess;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class JoinHandle {
 public:
  void abort() const { detail::abort_task(*core_); }
  bool is_finished() const { return detail::task_finished(*core_); }
  AbortHandle abort_handle() const { return AbortHandle(core_); }

  // Waits for the task to end. Awaiting it does not start or keep the task; cancelling the
  // wait leaves the task running.
  Task<JoinResult<T>> join() {
    auto slot = slot_;
    auto state = co_await slot->wait();
    if (state != detail::SlotBase::State::Value)
      co_return std::unexpected(detail::join_error(*slot));
    if constexpr (std::is_void_v<T>) {
      co_return JoinResult<T>{};
    } else {
      co_return slot->take();
    }
  }

 private:
  friend struct detail::TaskAccess;
  JoinHandle(std::shared_ptr<detail::TaskCore> core,
             std::shared_ptr<detail::Slot<detail::Stored<T>>> slot)
      : core_(std::move(core)), slot_(std::move(slot)) {}

  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<detail::Slot<detail::Stored<T>>> slot_;
};

namespace detail {
// Lets the runtime build handles for the tasks it starts itself.
struct TaskAccess {
  template <class T>
  static JoinHandle<T> join_handle(std::shared_ptr<TaskCore> core,
                                   std::shared_ptr<Slot<Stored<T>>> slot) {
    return JoinHandle<T>(std::move(core), std::move(slot));
  }
  static AbortHandle abort_handle(std::shared_ptr<TaskCore> core) {
    return AbortHandle(std::move(core));
  }
};
}  // namespace detail

template <class T>
JoinHandle<T> spawn(Executor executor, Task<T> task) {
  auto slot = std::make_shared<detail::Slot<detail::Stored<T>>>();
  auto core = detail::spawn_task(std::move(executor), detail::fill<T>(std::move(task), slot), slot);
  return detail::TaskAccess::join_handle<T>(std::move(core), std::move(slot));
}

// Starts a task nobody joins. Its failure is logged (target "rt").
void spawn_detached(Executor executor, Task<void> task);

// Tasks that belong together and are aborted together, such as the work of one session.
// Used from one thread at a time. Destroying the set aborts its tasks.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(TaskSet&&) = default;
  TaskSet& operator=(TaskSet&& other);
  ~TaskSet() { abort_all(); }

  // Adds a task, first forgetting the tasks that have ended, so they never pile up.
  void track(AbortHandle handle);
  // Spawns a task and tracks it.
  template <class T>
  JoinHandle<T> spawn(Executor executor, Task<T> task) {
    JoinHandle<T> handle = rt::spawn(std::move(executor), std::move(task));
    track(handle.abort_handle());
    return handle;
  }
  // Aborts every tracked task and forgets them all.
  void abort_all();
  // The number of tracked tasks that have not ended.
  std::size_t size() const;

 private:
  std::vector<AbortHandle> tasks_;
};

}  // namespace rt
