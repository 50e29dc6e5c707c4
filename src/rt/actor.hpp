#pragma once

// Actors: objects that own their state, live on one executor and take typed messages from a
// bounded mailbox, one at a time.
//
//   struct GetStatus { using Reply = Status; };        // a message names its reply type
//   struct Connect { std::string jid; using Reply = base::Result<void>; };
//   struct Ping {};                                    // no Reply: the reply is void
//
//   class Session : public rt::Actor<Session> {
//    public:
//     void started(Context& ctx);                       // optional, before the first message
//     void stopped(Context& ctx);                       // optional, after the last one
//     Status handle(GetStatus, Context&);               // replies at once
//     rt::Task<base::Result<void>> handle(Connect m, Context& ctx);  // a continuation
//     void handle(Ping, Context&);
//   };
//
//   rt::Addr<Session> session = rt::start<Session>(arbiter.executor(), ctor_args...);
//   base::Result<Status> status = co_await session.send(GetStatus{});
//   session.do_send(Ping{});
//
// Mailbox and delivery:
// - The mailbox holds mailbox_capacity messages (16 unless the actor declares another
//   `static constexpr std::size_t mailbox_capacity`). Messages are handled in the order they
//   were queued: do_send and try_send queue at once, send when its task is awaited.
// - send(m) waits for room, queues, then waits for the typed reply: base::Result<Reply>. Its
//   errors are values, never exceptions: kMailboxClosed when the actor has stopped (nothing was
//   queued), kStoppedBeforeReply when it stopped with the message unhandled or its continuation
//   unfinished (both of kind base::ErrorKind::Closed), and "handler failed: <what>" when the
//   handler threw. The message is queued when
//   the returned task is awaited, not before.
// - do_send(m) queues at once, beyond the capacity, and never waits or fails loudly: a closed
//   mailbox drops the message. An actor may do_send to itself from a handler, also when its
//   mailbox is full.
// - try_send(m) queues at once when there is room; fails with kMailboxFull (kind Full) or
//   kMailboxClosed (kind Closed).
//   Neither do_send nor try_send delivers a reply.
// - A request whose requester stopped waiting (its task was aborted, its time limit passed)
//   before the actor took it from the mailbox is dropped unhandled. One that is already being
//   handled runs to its end; its reply is dropped.
//
// Handlers:
// - A handler is `Reply handle(M, Context&)` (M by value, const& or &&) and runs to its end
//   before the next message; its return value is the reply.
// - A handler returning rt::Task<Reply> is a continuation: it runs at once, up to its first
//   suspension, on the actor's executor, holding the actor's state (and its message, also when
//   taken by reference), and the reply is sent when it finishes. At each of its suspensions the
//   actor goes on with its mailbox (the next messages, timers and other continuations run in
//   between), so state read before a co_await may have changed after it. A continuation that must
//   not interleave takes ctx.exclusive() before its first co_await: while the guard lives, no
//   further message or timer callback is taken from the mailbox (continuations already running
//   still run).
//   An exclusive continuation must not send to its own actor and wait for the reply.
// - An exception escaping a handler (a continuation and a timer callback too) is caught, logged
//   (error, target "rt"), sent to the requester as "handler failed: <what>", and stops the actor
//   as ctx.stop() does: the handler may have left the actor's state half-updated, and an actor
//   that ends visibly does less harm than one that goes on with broken state. A context task
//   (ctx.spawn) is no handler: its failure goes to its JoinHandle and the actor goes on.
//
// Lifecycle:
// - start() returns the address at once; the actor is built (with start<A>(ex, args...), on
//   its executor), then started() runs before the first message.
// - ctx.stop() stops the actor after the current handler: the mailbox closes at once (new
//   sends fail, queued requests get kStoppedBeforeReply), running continuations (the calling
//   one too, at its next suspension), context tasks and timers are aborted and awaited to the
//   end of their unwinding (a wait that the abort cannot cut short, such as a blocking or
//   database function already running, to its end first), then stopped() runs and the actor is
//   destroyed on its executor. An actor runs until it stops itself or its executor is destroyed
//   (then it is destroyed without stopped()).
// - Addr::connected() is false from the moment the mailbox closed.
//
// Addresses: Addr<A> and Recipient<M> are cheap to copy, usable from any thread, and equal when
// they address the same mailbox. Recipient<M> erases the actor type and accepts one message
// type; it is made from an address explicitly (Recipient<M>(addr) or addr.recipient<M>()).

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/detail/actor_core.hpp"
#include "rt/detail/slot.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"

namespace rt {

inline constexpr std::string_view kMailboxClosed = "mailbox closed";
inline constexpr std::string_view kMailboxFull = "mailbox full";
inline constexpr std::string_view kStoppedBeforeReply = "actor stopped before replying";

namespace detail {
template <class M>
struct ReplyOf {
  using type = void;
};
template <class M>
requires requires {
  typename M::Reply;
}
struct ReplyOf<M> {
  using type = typename M::Reply;
};
}  // namespace detail

// The reply type of message M: M::Reply, or void when M declares none.
template <class M>
using reply_t = typename detail::ReplyOf<M>::type;

template <class A>
class Addr;
template <class A>
class Context;

namespace detail {

template <class T>
inline constexpr bool is_task_v = false;
template <class T>
inline constexpr bool is_task_v<Task<T>> = true;

template <class M>
using ReplySlot = std::shared_ptr<Slot<Stored<reply_t<M>>>>;

template <class M>
using MakeEnvelope = std::unique_ptr<Envelope> (*)(M&&, ReplySlot<M>);

template <class A>
class Cell final : public CellBase {
 public:
  Cell(Executor executor, std::move_only_function<std::unique_ptr<A>()> make)
      : CellBase(std::move(executor), A::mailbox_capacity), make_(std::move(make)) {}

  A& actor() { return *actor_; }
  Context<A>& context() { return context_; }

 private:
  void construct() override {
    actor_ = make_();
    make_ = nullptr;
  }
  void call_started() override { actor_->started(context_); }
  void call_stopped() override { actor_->stopped(context_); }
  void destroy_actor() override { actor_.reset(); }

  std::move_only_function<std::unique_ptr<A>()> make_;
  std::unique_ptr<A> actor_;
  Context<A> context_{*this};
};

template <class A, class M>
class Request final : public Envelope {
  using R = reply_t<M>;

 public:
  Request(M message, ReplySlot<M> reply)
      : Envelope(reply), message_(std::move(message)), typed_reply_(std::move(reply)) {}

  void deliver(CellBase& base, std::unique_ptr<Envelope>& self) override {
    auto& cell = static_cast<Cell<A>&>(base);
    A& actor = cell.actor();
    Context<A>& context = cell.context();
    using H = decltype(actor.handle(std::move(message_), context));
    if constexpr (is_task_v<H>) {
      static_assert(std::is_same_v<H, Task<R>>, "a continuation handler returns rt::Task<Reply>");
      cell.start_continuation(fill<R>(actor.handle(std::move(message_), context), typed_reply_),
                              std::move(reply_), std::move(self));
    } else if constexpr (std::is_void_v<R>) {
      static_assert(std::is_void_v<H>, "the handler of a message without Reply returns void");
      actor.handle(std::move(message_), context);
      if (typed_reply_) typed_reply_->set({});
    } else {
      static_assert(std::is_convertible_v<H, R>, "a handler returns its message's Reply");
      R value = actor.handle(std::move(message_), context);
      if (typed_reply_) typed_reply_->set(std::move(value));
    }
  }

 private:
  M message_;
  ReplySlot<M> typed_reply_;
};

template <class A, class M>
std::unique_ptr<Envelope> make_request(M&& message, ReplySlot<M> reply) {
  // Held as an Envelope from the start: a unique_ptr of every actor and message pair would
  // instantiate (and, in every unit that sends the message, compile) its own smart pointer.
  return std::unique_ptr<Envelope>(new Request<A, M>(std::move(message), std::move(reply)));
}

template <class M>
Task<base::Result<reply_t<M>>> send_via(const std::shared_ptr<Mailbox>& mailbox,
                                        MakeEnvelope<M> make, M&& message) {
  auto reply = std::make_shared<Slot<Stored<reply_t<M>>>>();
  auto envelope = make(std::move(message), reply);
  return request<reply_t<M>>(mailbox, std::move(envelope), std::move(reply));
}

struct ContextAccess;

}  // namespace detail

// Keeps the actor from taking further messages while it lives (see "Handlers" above).
class ExclusiveGuard {
 public:
  ExclusiveGuard(ExclusiveGuard&& other) noexcept = default;
  ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
  ~ExclusiveGuard();

 private:
  friend struct detail::ContextAccess;
  explicit ExclusiveGuard(std::shared_ptr<detail::CellBase> cell);

  std::shared_ptr<detail::CellBase> cell_;
};

namespace detail {
struct ContextAccess {
  static ExclusiveGuard exclusive(CellBase& cell);
};
}  // namespace detail

// What a handler knows of its actor. Valid on the actor's executor while the actor lives.
template <class A>
class Context {
 public:
  explicit Context(detail::Cell<A>& cell) : cell_(cell) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Addr<A> address() const { return Addr<A>(cell_.mailbox()); }
  Executor executor() const { return cell_.executor(); }

  // Stops the actor after the current handler (see "Lifecycle" above).
  void stop() { cell_.stop(); }

  // A task on the actor's executor, aborted when the actor stops; it may use the actor's
  // state like a continuation does. It starts after the current handler.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    auto slot = std::make_shared<detail::Slot<detail::Stored<T>>>();
    auto core = cell_.spawn_child(detail::fill<T>(std::move(task), slot), slot);
    return detail::TaskAccess::join_handle<T>(std::move(core), std::move(slot));
  }

  // Calls callback(actor, context) once after `delay`, unless the handle is aborted or the actor
  // stops first. Abort and start again to re-arm. When it falls due the call is queued in the
  // mailbox (beyond its capacity) and runs in turn like a handler: between messages, never
  // while an exclusive continuation holds the mailbox. An abort after it fell due still keeps
  // it from running. An exception from the callback stops the actor as a handler's does.
  template <class F>
  AbortHandle run_later(Duration delay, F callback) {
    return cell_.run_later(delay, bind(std::move(callback)));
  }

  // Calls callback(actor, context) every `period`, the first time one period from now, until
  // the handle is aborted or the actor stops. Each call is queued in the mailbox as run_later's
  // is; a tick that falls due while the previous one still waits there is skipped, and so are
  // late ticks as with rt::Interval.
  template <class F>
  AbortHandle run_interval(Duration period, F callback) {
    return cell_.run_interval(period, bind(std::move(callback)));
  }

  // Takes no further message from the mailbox until the guard is destroyed.
  [[nodiscard]] ExclusiveGuard exclusive() { return detail::ContextAccess::exclusive(cell_); }

 private:
  template <class F>
  std::move_only_function<void()> bind(F callback) {
    static_assert(std::is_invocable_v<F&, A&, Context&>,
                  "a timer callback takes (Actor&, Context&)");
    return [&cell = cell_, callback = std::move(callback)]() mutable {
      callback(cell.actor(), cell.context());
    };
  }

  detail::Cell<A>& cell_;
};

// The base of every actor: the Context type, the default capacity and empty start/stop hooks.
template <class Self>
class Actor {
 public:
  using Context = rt::Context<Self>;
  static constexpr std::size_t mailbox_capacity = 16;

  void started(Context&) {}
  void stopped(Context&) {}
};

template <class M>
class Recipient;

template <class A>
class Addr {
 public:
  template <class M>
  Task<base::Result<reply_t<M>>> send(M message) const {
    return detail::send_via<M>(mailbox_, &detail::make_request<A, M>, std::move(message));
  }
  template <class M>
  void do_send(M message) const {
    detail::post(*mailbox_, detail::make_request<A, M>(std::move(message), nullptr));
  }
  template <class M>
  base::Result<void> try_send(M message) const {
    return detail::offer(*mailbox_, detail::make_request<A, M>(std::move(message), nullptr));
  }
  template <class M>
  Recipient<M> recipient() const {
    return Recipient<M>(*this);
  }

  // False once the actor has stopped (its mailbox closed).
  bool connected() const { return !mailbox_->closed(); }

  friend bool operator==(const Addr& a, const Addr& b) { return a.mailbox_ == b.mailbox_; }

 private:
  friend class Context<A>;
  template <class M>
  friend class Recipient;
  explicit Addr(std::shared_ptr<detail::Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}

  std::shared_ptr<detail::Mailbox> mailbox_;
};

// An address that accepts one message type, whatever the actor.
template <class M>
class Recipient {
 public:
  // Explicit (or addr.recipient<M>()): a conversion made inside a co_await expression would
  // create a temporary that GCC 12 destroys twice.
  template <class A>
  explicit Recipient(const Addr<A>& addr)
      : mailbox_(addr.mailbox_), make_(&detail::make_request<A, M>) {}

  Task<base::Result<reply_t<M>>> send(M message) const {
    return detail::send_via<M>(mailbox_, make_, std::move(message));
  }
  void do_send(M message) const { detail::post(*mailbox_, make_(std::move(message), nullptr)); }
  base::Result<void> try_send(M message) const {
    return detail::offer(*mailbox_, make_(std::move(message), nullptr));
  }
  bool connected() const { return !mailbox_->closed(); }

  friend bool operator==(const Recipient& a, const Recipient& b) {
    return a.mailbox_ == b.mailbox_;
  }

 private:
  std::shared_ptr<detail::Mailbox> mailbox_;
  detail::MakeEnvelope<M> make_;
};

namespace detail {
template <class A>
Addr<A> start_cell(Executor executor, std::move_only_function<std::unique_ptr<A>()> make) {
  auto cell = std::make_shared<Cell<A>>(std::move(executor), std::move(make));
  Addr<A> address = cell->context().address();
  CellBase::launch(std::move(cell));
  return address;
}
}  // namespace detail

// Starts an actor built on its executor from copies of `args`.
template <class A, class... Args>
requires std::constructible_from<A, std::decay_t<Args>...> Addr<A> start(Executor executor,
                                                                         Args&&... args) {
  return detail::start_cell<A>(std::move(executor),
                               [... args = std::forward<Args>(args)]() mutable {
                                 return std::make_unique<A>(std::move(args)...);
                               });
}

// Starts an actor that was built beforehand.
template <class A>
Addr<A> start(Executor executor, std::unique_ptr<A> actor) {
  return detail::start_cell<A>(std::move(executor),
                               [actor = std::move(actor)]() mutable { return std::move(actor); });
}

}  // namespace rt
