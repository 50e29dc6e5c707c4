#pragma once

// The start of the process's actors: the threads they live on, every application actor created
// in a fixed order, their addresses wired into each other with setter messages and bus
// subscriptions, and the bundle of addresses through which the QML side reaches them. Module
// tessarin_app::actor.
//
//   std::shared_ptr<const Actors> actors = spawn_actor_system();   // on the GUI thread
//   actors->command.do_send(commands::messages::LogoutRequested{});
//
// Threads, for the whole life of the process (none is joined):
// - "xmpp-system": the event bus, the avatar centring worker, the session actor and the per-chat
//   send actor, the notifications actor, with every task they start;
// - the worker arbiter: the data-usage, command and chat state actors, so that long database
//   work of the commands does not stall the session.

#include <memory>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/model_links.hpp"
#include "tessarin_app/notifications.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/owner_task.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "tessarin_session/data_usage/actor.hpp"

namespace tessarin_app::actor {

inline constexpr std::string_view kActorLogTarget = "tessarin_app::actor";

struct Actors {
  rt::Addr<tessarin_session::actor::XmppActor> xmpp;
  rt::Addr<tessarin_proto::events::EventBus> event_bus;
  rt::Addr<commands::CommandActor> command;
  rt::Addr<tessarin_app::notifications::TessarinNotifications> notifications;
  rt::Addr<tessarin_session::data_usage::DataUsageActor> data_usage;
  rt::Addr<chat::state::ChatStateActor> chat_state;
  // The command messages of the QML models that the command actor does not handle yet.
  ModelLinks links;
  // Keeps the worker thread and its event loop alive as long as the bundle lives.
  std::shared_ptr<rt::Arbiter> worker_arbiter;

  // Builds and wires every actor; runs on the "xmpp-system" thread, whose executor is `system`:
  // the bus and the session actor are bound to it. `server` is where the session connects
  // (empty: where DNS points). Every wiring message is sent without waiting, so the command
  // actor handles RequeueInterruptedSends and its setters before any later command.
  static Actors create(rt::Executor system, tessarin_session::actor::ServerOverrides server = {});
};

// Starts the "xmpp-system" thread, builds the actors there and blocks until the bundle exists.
// The process ends with "spawn xmpp-system thread" when the thread cannot be started and with
// "xmpp-system actor handoff" when it ends without a bundle.
std::shared_ptr<const Actors> spawn_actor_system(
    tessarin_session::actor::ServerOverrides server = {});

}  // namespace tessarin_app::actor
