#include "rt/detail/pending_op.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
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

  // Runs `post` for a claimed op while the context is still up; the lock keeps the shutdown
  // from starting in between.
  template <class Post>
  bool complete(PendingOp& op, Post&& post) {
    std::lock_guard lock(mutex_);
    if (down_ || !op.claim()) return false;
    ops_.erase(op.position_);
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
  std::mutex mutex_;
  std::atomic<bool> down_{false};
  std::list<std::shared_ptr<PendingOp>> ops_;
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
class PendingOp::PostedCompletion {
 public:
  PostedCompletion(std::shared_ptr<PendingOp> op, boost::system::error_code ec)
      : op_(std::move(op)), ec_(ec) {}
  PostedCompletion(PostedCompletion&&) noexcept = default;
  PostedCompletion& operator=(PostedCompletion&&) = delete;
  ~PostedCompletion() {
    if (op_) (void)op_->take_handler();
  }

  void operator()() {
    std::shared_ptr<PendingOp> op = std::move(op_);
    Handler handler = op->take_handler();
    std::move(handler)(ec_);
  }

 private:
  std::shared_ptr<PendingOp> op_;
  boost::system::error_code ec_;
};

PendingOp::Handler PendingOp::take_handler() {
  if (slot_.is_connected()) slot_.clear();
  Handler handler = std::move(handler_);
  work_ = {};
  return handler;
}

bool PendingOp::try_complete(boost::system::error_code ec) {
  // The registry may hold the last reference, which it drops before posting.
  auto self = shared_from_this();
  return registry_->complete(*this,
                             [&] { asio::post(work_, PostedCompletion(std::move(self), ec)); });
}

}  // namespace rt::detail
