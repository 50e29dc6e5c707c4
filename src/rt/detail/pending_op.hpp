#pragma once

// Internal to the runtime's .cpp files: the suspended side of every wait that rt implements
// itself (conditions, blocking jobs).

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace rt::detail {

class OpRegistry;

// Queues `work` on `executor`, as asio::post does, in the order of the calls made on one thread.
// Called on a thread that is running work queued this way on the same executor, the work runs
// right after that piece returns (a bounded number in a row) instead of going through the
// executor's queue: other handlers of the executor (sockets, timers, foreign posts) may wait a
// few such pieces longer. The runtime queues all its work on an executor this way.
void post_in_turn(const boost::asio::any_io_executor& executor,
                  std::move_only_function<void()> work);

// The completion handler of one suspended coroutine. Whoever claims it first completes it: a
// notifier (try_complete), the coroutine's own cancellation (completed with operation_aborted),
// or the shutdown of the coroutine's execution context (the handler, and with it the coroutine
// frame, is destroyed without being called). Completion never runs the handler inline: it is
// queued on the coroutine's executor with post_in_turn.
class PendingOp : public std::enable_shared_from_this<PendingOp> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  PendingOp() = default;
  PendingOp(const PendingOp&) = delete;
  PendingOp& operator=(const PendingOp&) = delete;
  // An op destroyed with its handler unrun (its posted completion dropped by a shutdown) takes
  // its cancellation handler out of the slot first: the slot may outlive it.
  virtual ~PendingOp();

  // Takes over the handler of the coroutine that runs on `executor`. Called once, from the
  // initiating function of the wait, on the coroutine's thread.
  void arm(const boost::asio::any_io_executor& executor, boost::asio::cancellation_slot slot,
           Handler handler);

  // Claims the op and posts its handler with `ec`. False when it was already claimed, or when
  // its execution context is shutting down (the shutdown then owns it).
  bool try_complete(boost::system::error_code ec);

 protected:
  // Takes the op out of whatever structure would otherwise complete it. Called after the op was
  // claimed by its cancellation or by a shutdown, without locks held.
  virtual void unlink() {}
  // The coroutine's cancellation: by default the op completes at once with operation_aborted.
  // An op whose work may still refer to the coroutine's frame overrides it to wait for that work.
  virtual void cancel();

 private:
  friend class OpRegistry;
  class CancelHandler;
  class PostedCompletion;

  // Takes the handler to run or destroy it, leaving the cancellation slot and the work.
  Handler take_handler();

  bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  std::atomic<bool> claimed_{false};
  boost::asio::any_io_executor work_;
  boost::asio::cancellation_slot slot_;
  Handler handler_;
  // What the handler is completed with, set by whoever claimed the op to post it.
  boost::system::error_code result_;
  std::shared_ptr<OpRegistry> registry_;
  std::list<std::shared_ptr<PendingOp>>::iterator position_;
};

}  // namespace rt::detail
