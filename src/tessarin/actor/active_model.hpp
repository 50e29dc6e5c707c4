#pragma once

// QML model objects connected to the actors, each through a small actor of its own on the GUI
// thread. Module tessarin::actor::active_model.
//
//   class AccountsModel : public ConnectedModel {       // plus Q_OBJECT and its properties
//     void reinit(const SharedActors& actors, rt::Executor gui) override {
//       actor_ = start_model_actor(this, gui);
//       take_command_actor(actors);
//       set_ready(true);
//     }
//     Q_INVOKABLE void reload() { actor_->do_send(GuiQuery<RequestAccounts>{}); }
//     void answered(std::type_identity<RequestAccounts>, AccountListPayload reply);
//   };
//
// The model object never waits: its methods post to its model actor and return. The model
// actor forwards commands and queries to the command actor and applies replies and events to
// the live object through with_model. QML may destroy the object at any time: the model actor
// holds a QPointer, and the first message that finds the object gone logs "Model got dropped,
// stopping actor execution." and stops the actor.
//
// Re-entrance: the closures that apply a reply or event run on the GUI thread with the object
// alive; they update the object's state completely and emit its signals last, never while
// iterating over the object's own containers. A QML handler of such a signal may then call back
// into the model (onMessagesLoaded -> loadHistory): the call posts a new message to the model
// actor, which is served after the current one.

#include <QObject>
#include <QPointer>

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "rt/actor.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"
#include "tessarin/actor/registry.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin::actor {

inline constexpr std::string_view kActiveModelTarget = "tessarin::actor::active_model";

using CommandAddr = rt::Addr<tessarin_app::commands::CommandActor>;

// The unqualified name of a message type, for log lines ("RequestSettings").
template <class M>
constexpr std::string_view message_name() {
  std::string_view text = __PRETTY_FUNCTION__;
  std::string_view::size_type start = text.find("M = ") + 4;
  std::string_view name = text.substr(start, text.find_first_of(";]", start) - start);
  std::string_view::size_type colon = name.rfind("::");
  return colon == std::string_view::npos ? name : name.substr(colon + 2);
}

// The plumbing every connected model type shares. The derived class declares Q_OBJECT, the
// QML properties `registry` (QObject*, through registry() and set_registry()) and `ready`
// (notify readyChanged, through ready() and set_ready()), and implements the virtuals.
class ConnectedModel : public QObject {
 public:
  using QObject::QObject;

  // Runs on the GUI executor when the model is connected; each call replaces the model actor.
  virtual void reinit(const SharedActors& actors, rt::Executor gui) = 0;
  // The model's module path, the target of its log lines.
  virtual std::string_view log_target() const = 0;
  // The target of the lines about queries that found no answer.
  virtual std::string_view query_log_target() const { return log_target(); }

  QObject* registry() const { return registry_.data(); }
  // Stores the registry and asks it to connect this model; a registry that is already gone
  // logs "Actor Registry no longer exists." and leaves the model unconnected.
  void set_registry(QObject* registry);
  bool ready() const { return ready_; }
  // Stores the flag and emits readyChanged, also when it did not change.
  void set_ready(bool ready);

  const std::optional<CommandAddr>& command_actor() const { return command_; }
  // The command messages that the command actor does not handle yet.
  const tessarin_app::actor::ModelLinks& links() const { return links_; }
  // Posts a command straight to the command layer without waiting; false without a command
  // actor. A command whose handler is still missing is dropped, as by a closed mailbox.
  template <class M>
  bool post_command(M command) const {
    if (!command_) return false;
    if constexpr (tessarin_app::actor::ModelLinks::carries<M>) {
      if (const auto& link = links_.template get<M>()) link->do_send(std::move(command));
    } else {
      command_->do_send(std::move(command));
    }
    return true;
  }
  // Whether the registry has begun shutting down: model methods then post nothing.
  bool shutting_down() const { return registry_ && registry_->shutting_down(); }

 protected:
  // A step of reinit: the command actor's address replaces the earlier one.
  void take_command_actor(const SharedActors& actors) {
    command_ = actors->command;
    links_ = actors->links;
  }
  virtual void emit_ready_changed() = 0;

 private:
  QPointer<ActorRegistry> registry_;
  std::optional<CommandAddr> command_;
  tessarin_app::actor::ModelLinks links_;
  bool ready_ = false;
};

// Where a model's request to the command layer goes, taken from the live model before the
// wait: the recipient of a message the command actor does not handle yet, else the command
// actor itself.
template <class M>
struct CommandRoute {
  std::optional<CommandAddr> command;
  std::optional<rt::Recipient<M>> link;

  static CommandRoute of(const ConnectedModel& model) {
    CommandRoute route{.command = model.command_actor()};
    if constexpr (tessarin_app::actor::ModelLinks::carries<M>) {
      route.link = model.links().template get<M>();
    }
    return route;
  }

  // The answer; without a recipient for the message it fails as a closed mailbox does.
  rt::Task<base::Result<rt::reply_t<M>>> ask(M message) const {
    if constexpr (tessarin_app::actor::ModelLinks::carries<M>) {
      if (!link) co_return base::fail(base::ErrorKind::Closed, "no command handler");
      auto asking = link->send(std::move(message));
      co_return co_await std::move(asking);
    } else {
      auto asking = command->send(std::move(message));
      co_return co_await std::move(asking);
    }
  }
};

// A query of the command actor whose reply is applied to the model as
// model.answered(std::type_identity<M>{}, reply).
template <class M>
struct GuiQuery {
  M query;
};

// A command forwarded to the command actor without waiting.
template <class M>
struct GuiCommand {
  M command;
};

// A model type that serves messages of its own names a handler class, `using Handlers = ...;`,
// with a static handle(actor, message, ctx) for each of them.
template <class T, class A, class M, class C>
concept ServedByHandlers = requires(A& actor, M message, C& ctx) {
  T::Handlers::handle(actor, std::move(message), ctx);
};

// A message of the model's own, posted by something the model started (a thread of its own, a
// task): applied as model.apply(message) on the live model.
template <class M>
struct ModelMessage {
  M message;
};

// A model type that applies application events implements on_event(const AppEvent&).
template <class T>
concept EventModel = requires(T& model, const tessarin_proto::events::AppEvent& event) {
  model.on_event(event);
};

template <class T>
class ConnectedModelActor : public rt::Actor<ConnectedModelActor<T>> {
 public:
  using Context = typename rt::Actor<ConnectedModelActor<T>>::Context;

  explicit ConnectedModelActor(QPointer<T> model) : model_(std::move(model)) {}

  // Runs `apply` on the live model and returns true; when the model is gone, logs, stops this
  // actor (after the current message) and returns false.
  template <class F>
  bool with_model(Context& ctx, F&& apply) {
    T* model = model_.data();
    if (!model) {
      base::log::debug(kActiveModelTarget, "Model got dropped, stopping actor execution.");
      ctx.stop();
      return false;
    }
    std::forward<F>(apply)(*model);
    return true;
  }

  template <class M>
  void handle(GuiCommand<M> message, Context& ctx) {
    with_model(ctx, [&](T& model) { model.post_command(std::move(message.command)); });
  }

  template <class M>
  rt::Task<void> handle(GuiQuery<M> message, Context& ctx) {
    CommandRoute<M> route;
    std::string_view target;
    if (!with_model(ctx,
                    [&](T& model) {
                      route = CommandRoute<M>::of(model);
                      target = model.query_log_target();
                    }) ||
        !route.command) {
      co_return;
    }
    auto asking = route.ask(std::move(message.query));
    base::Result<rt::reply_t<M>> reply = co_await std::move(asking);
    if (!reply) {
      base::log::warn(target, "{} not answered: {}", message_name<M>(), reply.error().to_string());
      // A model that shows a query as under way takes that back here.
      with_model(ctx, [](T& model) {
        if constexpr (requires { model.unanswered(std::type_identity<M>{}); }) {
          model.unanswered(std::type_identity<M>{});
        }
      });
      co_return;
    }
    with_model(ctx, [&](T& model) {
      if constexpr (std::is_void_v<rt::reply_t<M>>) {
        model.answered(std::type_identity<M>{});
      } else {
        model.answered(std::type_identity<M>{}, std::move(*reply));
      }
    });
  }

  template <class M>
  void handle(ModelMessage<M> message, Context& ctx) {
    with_model(ctx, [&](T& model) { model.apply(std::move(message.message)); });
  }

  template <class M>
  requires ServedByHandlers<T, ConnectedModelActor, M, Context>
  decltype(auto) handle(M message, Context& ctx) {
    return T::Handlers::handle(*this, std::move(message), ctx);
  }

  void handle(tessarin_proto::events::EventReceived message, Context& ctx) requires EventModel<T> {
    with_model(ctx, [&](T& model) { model.on_event(*message.event); });
  }

 private:
  QPointer<T> model_;
};

template <class T>
rt::Addr<ConnectedModelActor<T>> start_model_actor(T* model, rt::Executor gui) {
  return rt::start<ConnectedModelActor<T>>(std::move(gui), QPointer<T>(model));
}

// Subscribes a model actor to the application events, without waiting; dropped when the bus
// has stopped.
template <class T>
void wire_actor_subscriptions(const Actors& actors, const rt::Addr<ConnectedModelActor<T>>& actor) {
  actors.event_bus.do_send(tessarin_proto::events::SubscribeEvents<ConnectedModelActor<T>>{actor});
}

}  // namespace tessarin::actor
