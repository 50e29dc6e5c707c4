/*
 * Lets a plain thread wait for a task by running it inside a detached wrapper that sends its
 * exception, or null on success, through a oneshot channel.
 */
#include "rt/test_support.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace rt::detail {

namespace {
// Runs the task and reports how it ended: nothing, or its exception.
Task<void> block_on_report(Task<void> task, oneshot::Sender<std::exception_ptr> sender) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  sender.send(error);
}
}  // namespace

// Must not be called on the thread that runs `executor`, which would block here while the task
// needs it.
void block_on_task(Executor executor, Task<void> task, Duration limit) {
  auto [sender, receiver] = oneshot::channel<std::exception_ptr>();
  spawn_detached(std::move(executor), block_on_report(std::move(task), std::move(sender)));
  std::optional<std::exception_ptr> outcome = receiver.blocking_receive_for(limit);
  // Giving up does not abort the task, so whatever it refers to must outlive it.
  if (!outcome) throw std::runtime_error("block_on: the task did not end in time");
  if (*outcome) std::rethrow_exception(*outcome);
}

}  // namespace rt::detail
