#include "tessarin_data/db/pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "rt/detail/parking.hpp"
#include "rt/detail/pending_op.hpp"
#include "rt/time.hpp"
#include "tessarin_data/db/sql.hpp"

namespace asio = boost::asio;

namespace tessarin_data::db {
namespace detail {
namespace {

constexpr std::string_view kLogTarget = "tessarin_data::db";

}  // namespace

void begin_immediate(SQLite::Database& db) {
  db.exec("BEGIN IMMEDIATE");
}

void commit(SQLite::Database& db) {
  db.exec("COMMIT");
}

void roll_back(SQLite::Database& db) {
  if (sqlite3_get_autocommit(db.getHandle()) != 0) return;
  try {
    db.exec("ROLLBACK");
  } catch (const SQLite::Exception&) {
    // SQLite may have ended the transaction itself; the caller reports the first error.
  }
}

// One run() of a caller: waits in the pool's queue, then runs on a connection's thread. The
// caller's coroutine is suspended on it from the enqueueing to the completion.
class Ticket final : public rt::detail::PendingOp {
 public:
  explicit Ticket(Job& job) : job_(job) {}

  // The caller stops waiting (abort, time-out, closed pool). Only a queued ticket can be given
  // up: once its job runs, the caller waits for the job's end.
  void give_up(boost::system::error_code ec, base::Result<void> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Queued) return;
      state_ = State::Abandoned;
      outcome_ = std::move(outcome);
    }
    try_complete(ec);
  }

  // A connection's thread takes the ticket; false when it was given up.
  bool start() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Queued) return false;
    state_ = State::Running;
    return true;
  }

  rt::Duration waited() const { return rt::now() - queued_at_; }

  // Runs the job on the connection; finish() then resumes the caller.
  void run(SQLite::Database& db) {
    try {
      job_(db);
    } catch (const SQLite::Exception& e) {
      outcome_ = base::fail(e.what());
    } catch (...) {
      exception_ = std::current_exception();
    }
  }

  // Ends a ticket that ran, or that took a connection which did not open (with its error).
  void finish(base::Result<void> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (!outcome) outcome_ = std::move(outcome);
      state_ = State::Done;
      done_.notify_all();
    }
    try_complete({});
  }

  // For the caller, once resumed.
  base::Result<void> take_outcome() {
    if (exception_) std::rethrow_exception(exception_);
    return std::move(outcome_);
  }

 protected:
  // The caller's executor shuts down and is about to destroy the caller's coroutine: a job
  // that runs refers to it, so wait for the job's end.
  void unlink() override {
    std::unique_lock lock(mutex_);
    if (state_ == State::Queued) state_ = State::Abandoned;
    done_.wait(lock, [this] { return state_ != State::Running; });
  }

 private:
  enum class State { Queued, Running, Done, Abandoned };

  Job& job_;
  const rt::Instant queued_at_ = rt::now();
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::Queued;
  base::Result<void> outcome_;
  std::exception_ptr exception_;
};

class PoolCore {
 public:
  explicit PoolCore(PoolOptions options) : options_(std::move(options)) {}
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  ~PoolCore() {
    shut();
    join();
  }

  const PoolOptions& options() const { return options_; }

  // True when the ticket cannot wait for a connection: an idle one takes it at once (every
  // queued ticket has an idle worker), or the pool is closed and the ticket given up.
  bool enqueue(std::shared_ptr<Ticket> ticket) {
    {
      std::unique_lock lock(mutex_);
      if (!closed_) {
        queue_.push_back(ticket);
        const bool idle = queue_.size() <= idle_;
        if (!idle && connections_ < options_.max_connections) spawn_worker();
        // The worker that slept last, whose memory is the warmest, takes it; woken after the
        // unlock, it finds the mutex free.
        Worker* sleeper = nullptr;
        if (!sleepers_.empty()) {
          sleeper = sleepers_.back();
          sleepers_.pop_back();
        }
        lock.unlock();
        if (sleeper != nullptr) sleeper->parking.wake();
        return idle;
      }
    }
    ticket->give_up({}, base::fail(std::string(kPoolClosed)));
    return true;
  }

  // Refuses new tickets, gives up the queued ones and tells the workers to end.
  void shut() {
    std::deque<std::shared_ptr<Ticket>> queued;
    std::vector<Worker*> sleepers;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queued.swap(queue_);
      sleepers.swap(sleepers_);
    }
    // A worker ends only after its wake-up: it is still there.
    for (Worker* sleeper : sleepers) sleeper->parking.wake();
    for (auto& ticket : queued) ticket->give_up({}, base::fail(std::string(kPoolClosed)));
  }

  // Waits for every worker to end; after shut().
  void join() {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
    rt::detail::Parking parking;
  };

  // With the mutex held.
  void spawn_worker() {
    // Workers whose connection did not open have ended; their threads are joined here.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    ++connections_;
    auto& worker = workers_.emplace_back();
    worker.thread = std::thread([this, &worker] { work(worker); });
  }

  void work(Worker& self) {
    base::set_current_thread_name("db-" + options_.name);
    base::Result<SQLite::Database> db = options_.open_connection();
    std::unique_lock lock(mutex_);
    if (!db) {
      // The caller first in line learns why; the others get a connection of their own.
      --connections_;
      std::shared_ptr<Ticket> first;
      if (!queue_.empty()) {
        first = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!closed_ && queue_.size() > idle_ && connections_ < options_.max_connections) {
        spawn_worker();
      }
      self.ended = true;
      lock.unlock();
      if (first && first->start()) first->finish(std::move(db.error()));
      return;
    }
    // The functions this worker runs find the statements they prepared before here.
    sql::StatementCache statements(*db);
    const sql::StatementCache::Use use_statements(statements);
    const WriteGate::Bind bind_gate(write_gate_, *db);
    ++open_;
    ++idle_;
    for (;;) {
      while (!closed_ && queue_.empty()) {
        // Whoever takes this worker off the list wakes it, once.
        sleepers_.push_back(&self);
        lock.unlock();
        self.parking.wait();
        lock.lock();
      }
      --idle_;
      if (closed_) break;
      auto ticket = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool served = serve(*db, *ticket);
      lock.lock();
      // Idle again before the caller resumes: a caller that runs its next job at once finds
      // this connection instead of opening another one. With nothing queued, the worker is
      // listed as asleep before it wakes the caller too, and goes to sleep right after (a
      // wake-up that comes first is kept for it): the mutex is not taken again in between.
      ++idle_;
      const bool sleep = !closed_ && queue_.empty();
      if (sleep) sleepers_.push_back(&self);
      lock.unlock();
      if (served) ticket->finish(base::ok());
      ticket.reset();
      if (sleep) self.parking.wait();
      lock.lock();
    }
    --open_;
    --connections_;
    lock.unlock();
    // The statements are finalised, then `db` closes, here on its own thread.
  }

  // Runs the ticket's job and leaves the connection without a transaction; false when the
  // ticket was given up before it started.
  bool serve(SQLite::Database& db, Ticket& ticket) {
    if (!ticket.start()) return false;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(ticket.waited());
    if (waited > options_.slow_acquire_warning) {
      base::log::warn(kLogTarget, "slow acquire: waited {} ms for a connection of the {} pool",
                      waited.count(), options_.name);
    }
    ticket.run(db);
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
      base::log::warn(kLogTarget, "a function left a transaction open on the {} pool; rolled back",
                      options_.name);
      roll_back(db);
    }
    return true;
  }

  const PoolOptions options_;
  // The turns of this pool's connections to write.
  WriteGate write_gate_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Ticket>> queue_;
  std::list<Worker> workers_;
  // Idle workers asleep, the last one to sleep at the back.
  std::vector<Worker*> sleepers_;
  // Workers that have a connection or are opening one.
  std::size_t connections_ = 0;
  // Connections that are open.
  std::size_t open_ = 0;
  // Workers waiting for a ticket.
  std::size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace detail

rt::Task<base::Result<Pool>> Pool::open(PoolOptions options) {
  Pool pool(std::make_shared<detail::PoolCore>(std::move(options)));
  base::Result<void> checked =
      co_await pool.run([](SQLite::Database&) -> base::Result<void> { return base::ok(); });
  if (!checked) co_return std::move(checked.error());
  co_return pool;
}

rt::Task<base::Result<void>> Pool::run_job(detail::Job& job) const {
  std::shared_ptr<detail::PoolCore> core = core_;
  auto ticket = std::make_shared<detail::Ticket>(job);
  rt::Executor executor = co_await asio::this_coro::executor;
  // Only a ticket that waits for a connection needs the acquire time-out.
  std::optional<rt::Timer> deadline;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        // The ticket decides itself what a cancellation may still stop.
        ticket->arm(executor, asio::cancellation_slot(), std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<detail::Ticket>(ticket)](asio::cancellation_type) {
            if (auto t = weak.lock()) t->give_up(asio::error::operation_aborted, base::ok());
          });
        }
        if (!core->enqueue(ticket)) {
          deadline.emplace(executor);
          deadline->arm(core->options().acquire_timeout,
                        [ticket] { ticket->give_up({}, base::fail(std::string(kPoolTimedOut))); });
        }
      },
      asio::use_awaitable);
  if (deadline) deadline->cancel();
  co_return ticket->take_outcome();
}

rt::Task<void> Pool::close() const {
  std::shared_ptr<detail::PoolCore> core = core_;
  core->shut();
  // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
  auto join = [core] { core->join(); };
  co_await rt::spawn_blocking(std::move(join));
}

bool Pool::is_closed() const {
  return core_->closed();
}

std::size_t Pool::size() const {
  return core_->size();
}

}  // namespace tessarin_data::db
