/*
 * Lets coroutines suspend and threads block until the owner's state changes. Each suspended
 * coroutine has a node in waiters_, completed by a notification or its own cancellation, while
 * blocked threads share one condition variable. The owner's mutex guards the list and the count of
 * blocked threads.
 */
#include "rt/detail/condition.hpp"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/detail/pending_op.hpp"

namespace asio = boost::asio;

namespace rt::detail {

class WaitNode final : public PendingOp {
 public:
  explicit WaitNode(Condition& condition) : condition_(condition) {}

 private:
  void unlink() override { condition_.remove(this); }

  Condition& condition_;
};

Condition::~Condition() = default;

Task<void> Condition::wait(FunctionRef<bool()> ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this, ready](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto node = std::make_shared<WaitNode>(*this);
        // Armed before it is listed: try_complete() needs the registry that arm() sets, and a
        // notifier can reach the node once the mutex is released.
        node->arm(executor, slot, std::move(handler));
        std::lock_guard lock(mutex_);
        if (ready()) {
          node->try_complete({});
          return;
        }
        waiters_.push_back(std::move(node));
      },
      asio::use_awaitable);
  // A cancellation can arrive after a notification claimed the node but before its queued handler
  // runs; the node then completes without an error, and only this state tells.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

bool Condition::wait_blocking_until(std::unique_lock<std::mutex>& lock, FunctionRef<bool()> ready,
                                    std::optional<Instant> deadline) {
  // Changed only with the mutex held, so notify_all() can read it as a plain int.
  ++blocked_count_;
  bool result = true;
  if (deadline) {
    result = blocked_.wait_until(lock, *deadline, [&] { return ready(); });
  } else {
    blocked_.wait(lock, [&] { return ready(); });
  }
  --blocked_count_;
  return result;
}

void Condition::notify_all() {
  if (blocked_count_ > 0) blocked_.notify_all();
  if (waiters_.empty()) return;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  // try_complete() queues the handler and never calls unlink(), so the mutex held here is not
  // locked twice.
  for (auto& node : waiters) node->try_complete({});
}

void Condition::remove(const WaitNode* node) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [node](const auto& waiter) { return waiter.get() == node; });
  // The node is missing when notify_all() emptied the list between its claim and this call.
  if (it != waiters_.end()) waiters_.erase(it);
}

}  // namespace rt::detail
