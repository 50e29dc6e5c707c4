#include "rt/detail/pending_op.hpp"

#include <deque>

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace rt::detail {

// The pending ops of one execution context, so that its shutdown can destroy the coroutines
// that wait on rt primitives (Asio destroys only the handlers it holds itself).
class OpRegistry {
 public:
  // False when the context is already shut down.
  bool add(const std::shared_ptr<PendingOp>& op) {
    std::lock_guard lock(mutex_);
    if (down_) return false;
    op->position_ = ops_.insert(ops_.end(), op);
    return true;
  }

  // Claims the op while the context is still up and runs `post` for it. The post is made
  // without the lock (waking a sleeping loop is a system call, and the loop's own waits need the
  // lock meanwhile); a shutdown that begins in between waits for it, so that the context holds
  // the posted completion when it destroys what it holds.
  template <class Post>
  bool complete(PendingOp& op, Post&& post) {
    {
      std::lock_guard lock(mutex_);
      if (down_ || !op.claim()) return false;
      ops_.erase(op.position_);
      posting_.fetch_add(1, std::memory_order_relaxed);
    }
    const Posting posting(posting_);
    post();
    return true;
  }

  bool is_down() const { return down_.load(std::memory_order_acquire); }

  void shut_down() {
    std::list<std::shared_ptr<PendingOp>> ops;
    {
      std::lock_guard lock(mutex_);
      down_ = true;
      ops.swap(ops_);
    }
    // No op is claimed for posting from here on; the posts under way are short.
    for (int n = posting_.load(std::memory_order_acquire); n != 0;
         n = posting_.load(std::memory_order_acquire)) {
      posting_.wait(n, std::memory_order_acquire);
    }
    for (auto& op : ops) {
      if (!op->claim()) continue;
      op->unlink();
      // The handler is taken out of its slot first: the slot may outlive the op, and a
      // cancellation emitted later (a timer destroyed with the coroutine) must not reach it.
      PendingOp::Handler handler = op->take_handler();
      // `handler` is destroyed here, and with it the waiting coroutine.
    }
  }

 private:
  // Ends one post under way, also when it throws.
  class Posting {
   public:
    explicit Posting(std::atomic<int>& posting) : posting_(posting) {}
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;
    ~Posting() {
      if (posting_.fetch_sub(1, std::memory_order_release) == 1) posting_.notify_all();
    }

   private:
    std::atomic<int>& posting_;
  };

  std::mutex mutex_;
  std::atomic<bool> down_{false};
  std::list<std::shared_ptr<PendingOp>> ops_;
  // Claimed ops whose completion is being posted.
  std::atomic<int> posting_{0};
};

namespace {

class OpService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit OpService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<OpRegistry>()) {}

  const std::shared_ptr<OpRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shut_down(); }

  std::shared_ptr<OpRegistry> registry_;
};

asio::execution_context::id OpService::id;

// The registry of a context; the last one looked up on this thread is remembered, since a thread
// mostly waits on its own executor's context. A context that was shut down (and maybe replaced
// by another at the same address) is never served from the memory.
const std::shared_ptr<OpRegistry>& registry_of(asio::execution_context& context) {
  thread_local asio::execution_context* last_context = nullptr;
  thread_local std::shared_ptr<OpRegistry> last_registry;
  if (&context != last_context || !last_registry || last_registry->is_down()) {
    last_registry = asio::use_service<OpService>(context).registry();
    last_context = &context;
  }
  return last_registry;
}

}  // namespace

namespace {

// The work that rt queues on the loop whose work this thread is running. One waiting coroutine
// often wakes the next on the same loop (an actor's requester and the actor, in turns): running
// that work in order right after the current piece, instead of handing each piece back to the
// loop, spares the loop a pass over its reactor (a system call) per wake-up. All work rt queues
// on that loop from this thread goes through the run meanwhile (task starts and aborts too), so
// it keeps the order it was queued in. A bounded number of pieces run in a row; the rest go back
// to the loop in order, so that sockets and timers wait little.
class TurnRun {
 public:
  static constexpr int kBudget = 64;

  TurnRun(const TurnRun&) = delete;
  TurnRun& operator=(const TurnRun&) = delete;

  // Takes `work` when this thread runs work of `loop` with budget left.
  static bool join(const asio::any_io_executor& loop, std::move_only_function<void()>& work) {
    TurnRun* run = current;
    if (run == nullptr || run->left_ == 0 || run->loop_ != loop) return false;
    --run->left_;
    run->queued_.push_back(std::move(work));
    return true;
  }

  // Runs `first`, then the work that it and its successors queued.
  static void start(asio::any_io_executor loop, std::move_only_function<void()>& first) {
    TurnRun run(std::move(loop));
    std::move(first)();
    while (!run.queued_.empty() && !run.loop_stopped()) {
      std::move_only_function<void()> next = std::move(run.queued_.front());
      run.queued_.pop_front();
      std::move(next)();
    }
  }

  // What was not run (the loop stopped, or a piece threw) goes back to the loop in order; a loop
  // that shuts down destroys it as it destroys anything it holds.
  ~TurnRun() {
    current = outer_;
    for (auto& work : queued_) asio::post(loop_, Posted{loop_, std::move(work)});
  }

  // What the loop runs: a piece of work that starts a run of its own.
  struct Posted {
    asio::any_io_executor loop;
    std::move_only_function<void()> work;
    void operator()() { start(std::move(loop), work); }
  };

 private:
  explicit TurnRun(asio::any_io_executor loop) : loop_(std::move(loop)), outer_(current) {
    current = this;
  }

  // Only an Asio loop tells that it was stopped; other executors (Qt's) run on.
  bool loop_stopped() const {
    const auto* loop = loop_.target<asio::io_context::executor_type>();
    return loop != nullptr && loop->context().stopped();
  }

  static thread_local TurnRun* current;

  asio::any_io_executor loop_;
  TurnRun* outer_;
  int left_ = kBudget;
  std::deque<std::move_only_function<void()>> queued_;
};

thread_local TurnRun* TurnRun::current = nullptr;

}  // namespace

void post_in_turn(const asio::any_io_executor& executor, std::move_only_function<void()> work) {
  // Executors of one loop that differ only in whether they count as outstanding work are one.
  asio::any_io_executor loop = asio::prefer(executor, asio::execution::outstanding_work.untracked);
  if (TurnRun::join(loop, work)) return;
  asio::post(executor, TurnRun::Posted{std::move(loop), std::move(work)});
}

class PendingOp::CancelHandler {
 public:
  explicit CancelHandler(PendingOp* op) : op_(op) {}

  void operator()(asio::cancellation_type_t) {
    // The op is alive: while this handler is installed the op has not run its handler, and the
    // op is owned by the structure it waits in or by the posted completion.
    op_->cancel();
  }

 private:
  PendingOp* op_;
};

PendingOp::~PendingOp() {
  if (handler_ && slot_.is_connected()) slot_.clear();
}

void PendingOp::arm(const asio::any_io_executor& executor, asio::cancellation_slot slot,
                    Handler handler) {
  work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  handler_.swap(handler);  // Boost 1.81's move assignment of any_completion_handler recurses.
  registry_ = registry_of(asio::query(executor, asio::execution::context));
  registry_->add(shared_from_this());
  if (slot.is_connected()) {
    slot_ = slot;
    slot_.emplace<CancelHandler>(this);
  }
}

void PendingOp::cancel() {
  if (try_complete(asio::error::operation_aborted)) unlink();
}

// The posted completion of a claimed op. Dropped unrun (its context shut down before running
// it), it still destroys the op's handler, and with it the waiting coroutine: a coroutine that
// holds its own op (a database call holds its ticket) would otherwise keep both alive forever.
// It holds only the op, which keeps its result: small enough to be queued without an allocation
// of its own.
class PendingOp::PostedCompletion {
 public:
  explicit PostedCompletion(std::shared_ptr<PendingOp> op) : op_(std::move(op)) {}
  PostedCompletion(PostedCompletion&&) noexcept = default;
  PostedCompletion& operator=(PostedCompletion&&) = delete;
  ~PostedCompletion() {
    if (op_) (void)op_->take_handler();
  }

  void operator()() {
    std::shared_ptr<PendingOp> op = std::move(op_);
    Handler handler = op->take_handler();
    std::move(handler)(op->result_);
  }

 private:
  std::shared_ptr<PendingOp> op_;
};

PendingOp::Handler PendingOp::take_handler() {
  if (slot_.is_connected()) slot_.clear();
  Handler handler = std::move(handler_);
  work_ = {};
  return handler;
}

bool PendingOp::try_complete(boost::system::error_code ec) {
  // The registry may hold the last reference to the op, which it drops before posting; the
  // posted completion may end the op, and with it its reference to the registry, before the
  // registry is done with the post.
  auto self = shared_from_this();
  const std::shared_ptr<OpRegistry> registry = registry_;
  return registry->complete(*this, [&] {
    // Only the claimer writes the result; the post hands it to the loop.
    result_ = ec;
    post_in_turn(work_, PostedCompletion(std::move(self)));
  });
}

}  // namespace rt::detail
