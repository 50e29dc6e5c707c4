/*
 * Hands the shared actor bundle to models and turns the actors' asynchronous answers into bounded,
 * blocking waits. A model's connect is either spawned on the GUI executor at once or kept in a
 * queue until connect() drains it. The shutdown, database and suspend paths share one pattern:
 * create a one-shot channel, post its sender inside a message, and block on the receiver through
 * wait_for_acks. finish_shutdown must run before wait_for_shutdown, because it stores the
 * receivers that the latter consumes.
 */
#include "tessarin/actor/registry.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/commands/messages/wiring.hpp"
#include "tessarin_app/notifications.hpp"
#include "tessarin_session/actor/messages/lifecycle.hpp"
#include "tessarin_session/actor/messages/services.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/data_usage/actor.hpp"

namespace tessarin::actor {

namespace {

// The arguments are taken by value so that the coroutine frame owns them until the task runs.
// `target` is only a view, so its text must outlive the task.
rt::Task<void> run_model_connect(QPointer<ConnectedModel> model, SharedActors actors,
                                 std::string_view target) {
  rt::Executor gui = co_await boost::asio::this_coro::executor;
  // The model may have been deleted between the spawn and this point, which leaves the QPointer
  // null. Nothing suspends between this check and reinit, so the model cannot go away in between
  // on the GUI thread.
  if (!model) {
    base::log::warn(target, "Object destroyed before being initialized");
    co_return;
  }
  model->reinit(actors, std::move(gui));
}

// Every acknowledgement in turn; one whose sender was dropped counts as done.
rt::Task<void> receive_acks(std::vector<Ack> acks) {
  for (Ack& ack : acks) co_await ack.receive();
}

rt::Task<void> acks_or_deadline(std::vector<Ack> acks, rt::Duration limit,
                                rt::oneshot::Sender<std::monostate> done) {
  // The limit covers the whole list, not each entry: with 10 s and answers after 4 s and 7 s, the
  // wait ends at 7 s.
  auto receiving = receive_acks(std::move(acks));
  (void)co_await rt::timeout(std::move(receiving), limit);
  // Sent on both outcomes: the blocked caller learns that the wait is over, not whether the
  // deadline cut it short.
  done.send(std::monostate{});
}

std::pair<rt::oneshot::Sender<std::monostate>, Ack> ack_channel() {
  return rt::oneshot::channel<std::monostate>();
}

}  // namespace

void wait_for_acks(rt::Executor timer, std::vector<Ack> acks, rt::Duration limit) {
  // The task ends by itself (acknowledgements, dropped senders or the deadline); if its thread
  // is gone the task is destroyed and the dropped sender ends the wait too.
  auto [done_tx, done_rx] = ack_channel();
  rt::spawn_detached(std::move(timer),
                     acks_or_deadline(std::move(acks), limit, std::move(done_tx)));
  done_rx.blocking_receive();
}

}  // namespace tessarin::actor

using tessarin::actor::Ack;
using tessarin::actor::ConnectedModel;
using tessarin::actor::SharedActors;

ActorRegistry::ActorRegistry(SharedActors actors, rt::Executor gui)
    : actors_(std::move(actors)), gui_(std::move(gui)) {}

std::unique_ptr<ActorRegistry> ActorRegistry::from_actors(SharedActors actors, rt::Executor gui) {
  return std::make_unique<ActorRegistry>(std::move(actors), std::move(gui));
}

void ActorRegistry::connect() {
  // The queue is emptied before the loop, so a second connect() does not repeat these callbacks,
  // and one that queued another connect would not disturb the iteration.
  auto pending = std::exchange(pending_connects_, {});
  for (auto& callback : pending) callback(actors_);
}

void ActorRegistry::deferred_connect(QPointer<ConnectedModel> model) {
  // Read now, because the model may already be gone when the task has to log.
  std::string_view target = model ? model->log_target() : tessarin::actor::kActiveModelTarget;
  auto run = [this, model, target](SharedActors actors) {
    rt::spawn_detached(gui_, tessarin::actor::run_model_connect(model, std::move(actors), target));
  };
  if (actors_) {
    run(actors_);
  } else {
    pending_connects_.emplace_back(std::move(run));
  }
}

void ActorRegistry::finish_shutdown() {
  bool started = std::exchange(shutdown_started_, true);
  // Raised even when there are no actors, so shutting_down() is true after any call.
  shutting_down_ = true;
  if (started || !actors_) return;
  SharedActors actors = actors_;
  auto [usage_tx, usage_rx] = tessarin::actor::ack_channel();
  auto [session_tx, session_rx] = tessarin::actor::ack_channel();
  shutdown_acks_.clear();
  shutdown_acks_.push_back(std::move(usage_rx));
  shutdown_acks_.push_back(std::move(session_rx));

  namespace commands = tessarin_app::commands::messages;
  namespace events = tessarin_proto::events;
  // The order of posting matters: the prepare messages go out before the two flushes, and the
  // plain Shutdown messages follow, with the event bus last.
  actors->event_bus.do_send(events::PrepareForShutdown{});
  actors->command.do_send(commands::PrepareForShutdown{});
  actors->data_usage.do_send(
      tessarin_session::data_usage::FlushDataUsageAndAck{.ack = std::move(usage_tx)});
  actors->xmpp.do_send(
      tessarin_session::actor::messages::FlushAndShutdown{.ack = std::move(session_tx)});
  actors->command.do_send(commands::Shutdown{});
  actors->notifications.do_send(events::Shutdown{});
  actors->chat_state.do_send(events::Shutdown{});
  actors->event_bus.do_send(events::Shutdown{});
}

void ActorRegistry::wait_for_shutdown() {
  // Taking the receivers out makes a second call return at once. They exist only if
  // finish_shutdown found actors_, so the dereference below needs no check of its own.
  auto acks = std::exchange(shutdown_acks_, {});
  if (acks.empty()) return;
  tessarin::actor::wait_for_acks(actors_->worker_arbiter->executor(), std::move(acks),
                                 std::chrono::seconds(10));
}

void ActorRegistry::close_database() {
  if (!actors_) return;
  // A channel of its own keeps this wait independent of shutdown_acks_.
  auto [tx, rx] = tessarin::actor::ack_channel();
  actors_->xmpp.do_send(tessarin_session::actor::messages::CloseDatabase{.ack = std::move(tx)});
  std::vector<Ack> acks;
  acks.push_back(std::move(rx));
  tessarin::actor::wait_for_acks(actors_->worker_arbiter->executor(), std::move(acks),
                                 std::chrono::seconds(5));
}

void ActorRegistry::flush_sm_on_suspend() {
  if (!actors_) return;
  auto [tx, rx] = tessarin::actor::ack_channel();
  actors_->xmpp.do_send(tessarin_session::actor::messages::SuspendPersistSm{.ack = std::move(tx)});
  std::vector<Ack> acks;
  acks.push_back(std::move(rx));
  tessarin::actor::wait_for_acks(actors_->worker_arbiter->executor(), std::move(acks),
                                 std::chrono::seconds(2));
}
