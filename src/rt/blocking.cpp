#include "rt/blocking.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/thread_name.hpp"
#include "rt/detail/parking.hpp"
#include "rt/detail/pending_op.hpp"

namespace asio = boost::asio;

namespace rt::detail {

namespace {

constexpr std::size_t kMaxThreads = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(10);

// Worker threads that start when jobs outnumber the idle threads and end after a while without
// work. The pool lives as long as the process; its threads are detached.
class BlockingPool {
 public:
  static BlockingPool& instance() {
    static auto* pool = new BlockingPool();  // Never destroyed: workers may outlive main().
    return *pool;
  }

  void submit(std::move_only_function<void()> job) {
    Parking* sleeper = nullptr;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_ < kMaxThreads) {
        ++threads_;
        std::thread([this] { work(); }).detach();
      } else if (!sleepers_.empty()) {
        // The thread that slept last: the others may reach their idle time-out and end.
        sleeper = sleepers_.back();
        sleepers_.pop_back();
      }
    }
    // Woken after the unlock, the thread finds the mutex free.
    if (sleeper != nullptr) sleeper->wake();
  }

 private:
  void work() {
    base::set_current_thread_name("blocking");
    Parking parking;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        sleepers_.push_back(&parking);
        lock.unlock();
        const bool woken = parking.wait_for(kIdleTimeout);
        lock.lock();
        --idle_;
        if (!woken) {
          const auto listed = std::ranges::find(sleepers_, &parking);
          if (listed == sleepers_.end()) {
            // A submitter took this thread off the list and wakes it: that wake-up is waited
            // for, since the submitter still refers to `parking`.
            lock.unlock();
            parking.wait();
            lock.lock();
          } else {
            sleepers_.erase(listed);
            if (jobs_.empty()) {
              --threads_;
              return;
            }
          }
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  // Idle threads asleep, the last one to sleep at the back.
  std::vector<Parking*> sleepers_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

namespace {

// The wait for one job. A cancellation drops a job that has not started; a running job may
// refer to the waiting coroutine's frame, so the wait then lasts until the job has returned.
// The same holds when the caller's execution context shuts down: it destroys the coroutine only
// once a running job has returned.
class BlockingOp final : public PendingOp {
 public:
  explicit BlockingOp(std::move_only_function<void()> job) : job_(std::move(job)) {}

  // On a worker thread.
  void run() {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      running_ = true;
    }
    job_();
    job_ = nullptr;
    bool cancelled;
    {
      std::lock_guard lock(mutex_);
      cancelled = cancelled_;
      running_ = false;
      returned_.notify_all();
    }
    try_complete(cancelled ? boost::asio::error::operation_aborted : boost::system::error_code());
  }

 private:
  // Called by the shutdown of the caller's context before it destroys the coroutine: a job not
  // started never runs, a running one is waited for.
  void unlink() override {
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    returned_.wait(lock, [this] { return !running_; });
  }

  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      if (running_) return;  // completes, cancelled, when the job returns
    }
    try_complete(boost::asio::error::operation_aborted);
  }

  std::mutex mutex_;
  std::condition_variable returned_;
  std::move_only_function<void()> job_;
  bool running_ = false;
  bool cancelled_ = false;
};

}  // namespace

Task<void> run_blocking(std::move_only_function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&job](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto op = std::make_shared<BlockingOp>(std::move(job));
        op->arm(executor, slot, std::move(handler));
        BlockingPool::instance().submit([op] { op->run(); });
      },
      asio::use_awaitable);
}

}  // namespace rt::detail
