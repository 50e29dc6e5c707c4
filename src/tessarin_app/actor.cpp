/*
 * Creates the actors on two event loops, wires them together and hands their addresses to the
 * calling thread. spawn_actor_system starts the system thread, runs Actors::create there and waits
 * on a future for the bundle. Inside create, an actor gets the addresses that already exist when
 * it is started, and the rest follow as messages. That is how actors that need each other can be
 * linked, and why the order of the statements matters.
 */
#include "tessarin_app/actor.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "tessarin_proto/avatar_normalization.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_app::actor {

namespace {

namespace session_messages = tessarin_session::actor::messages;
namespace command_messages = commands::messages;
using tessarin_session::actor::XmppActor;

// Aborting ends the process without running exit handlers or static destructors. Being noreturn,
// it also lets the catch blocks of spawn_actor_system end without a return value.
[[noreturn]] void end_actor_system_start(const char* message, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", message, detail);
  std::abort();
}

}  // namespace

Actors Actors::create(rt::Executor system, tessarin_session::actor::ServerOverrides server) {
  auto bus = rt::start<tessarin_proto::events::EventBus>(system);
  tessarin_proto::avatar_normalization::start_avatar_normalization_queue(system, bus);
  // Only the session holds the sending end of the snapshot cell's channel; the receiving end
  // is dropped when this returns.
  rt::watch::Sender<std::optional<std::shared_ptr<xmpp::stream::SmCell>>> sm_cell{std::nullopt};
  // Shared ownership lets the arbiter move into the bundle at the end, while the actors started on
  // it below already use its executor.
  auto worker = std::make_shared<rt::Arbiter>();
  auto data_usage = rt::start<tessarin_session::data_usage::DataUsageActor>(worker->executor());

  auto session_actor = std::make_unique<XmppActor>(bus, std::move(server));
  // Taken before the session actor is moved into rt::start, after which this pointer is empty. The
  // command actor receives it further down.
  auto connection_state = session_actor->connection_state();
  auto session = rt::start(system, std::move(session_actor));
  session.do_send(session_messages::SetDataUsageActor::of(data_usage));
  session.do_send(session_messages::SetRegistrySmCell{std::move(sm_cell)});
  // The session and the send actor refer to each other: the send actor gets the session's
  // recipient at its start, and the session learns of the send actor through the message that
  // follows.
  auto send_actor = rt::start<tessarin_session::actor::send_scheduler::MessageSendActor>(
      system, session.recipient<session_messages::RequeuePendingSend>(), bus);
  session.do_send(session_messages::SetSendActor{
      tessarin_session::actor::send_scheduler::SendActorLink::of(send_actor)});

  auto notifier = rt::start<notifications::TessarinNotifications>(system);
  auto command =
      rt::start<commands::CommandActor>(worker->executor(), bus, std::move(connection_state));
  auto chat_state = rt::start<chat::state::ChatStateActor>(worker->executor());
  // The bus hands each event to its subscribers in this order.
  bus.do_send(
      tessarin_proto::events::SubscribeEvents<notifications::TessarinNotifications>{notifier});
  bus.do_send(tessarin_proto::events::SubscribeEvents<chat::state::ChatStateActor>{chat_state});
  bus.do_send(tessarin_proto::events::SubscribeEvents<commands::CommandActor>{command});
  command.do_send(command_messages::RequeueInterruptedSends{});
  command.do_send(command_messages::SetXmppActor{commands::XmppLink::of(session)});
  command.do_send(command_messages::SetCommandDataUsageActor{data_usage});
  command.do_send(command_messages::SetNotificationsActor{notifier});
  command.do_send(command_messages::SetChatStateActor{chat_state});
  chat_state.do_send(chat::state::messages::SetBroker{bus});
  notifier.do_send(
      notifications::SetChatStateForNotifications{notifications::chat_records_from(chat_state)});

  // Built before the bundle's initialisers move the command address away.
  ModelLinks links = ModelLinks::of(command);
  return Actors{.xmpp = std::move(session),
                .event_bus = std::move(bus),
                .command = std::move(command),
                .notifications = std::move(notifier),
                .data_usage = std::move(data_usage),
                .chat_state = std::move(chat_state),
                .links = std::move(links),
                .worker_arbiter = std::move(worker)};
}

std::shared_ptr<const Actors> spawn_actor_system(tessarin_session::actor::ServerOverrides server) {
  // The promise travels to the system thread with the build task, while the future stays here to
  // receive the bundle or the exception.
  std::promise<Actors> handoff;
  std::future<Actors> bundle = handoff.get_future();
  // The thread serves the actors bound to it until the process ends: never stopped or joined.
  rt::Arbiter* system = nullptr;
  try {
    system = new rt::Arbiter("xmpp-system");
  } catch (const std::exception& e) {
    end_actor_system_start("spawn xmpp-system thread", e.what());
  }
  auto build = [](rt::Executor executor, tessarin_session::actor::ServerOverrides overrides,
                  std::promise<Actors> handoff) -> rt::Task<void> {
    try {
      handoff.set_value(Actors::create(std::move(executor), std::move(overrides)));
    } catch (...) {
      // An exception from create is stored in the promise and thrown again by bundle.get() on the
      // waiting thread, which then reports it.
      handoff.set_exception(std::current_exception());
    }
    co_return;
  };
  rt::spawn(system->executor(), build(system->executor(), std::move(server), std::move(handoff)));
  try {
    // Blocks until the build task has delivered. If the task is destroyed without delivering, the
    // broken promise surfaces as a std::future_error and reaches the first handler.
    return std::make_shared<const Actors>(bundle.get());
  } catch (const std::exception& e) {
    end_actor_system_start("xmpp-system actor handoff", e.what());
  } catch (...) {
    end_actor_system_start("xmpp-system actor handoff", "no bundle");
  }
}

}  // namespace tessarin_app::actor
