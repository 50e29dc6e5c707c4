#pragma once

// The one object through which the QML side reaches the actors. Module tessarin::actor::registry.
//
//   auto registry = ActorRegistry::from_actors(actors, gui.executor());
//   view.rootContext()->setContextProperty("ActorRegistry", registry.get());
//   registry->connect();           // before the main QML file is loaded
//   app.exec();
//   registry->finish_shutdown();   // the fan-out of shutdown messages
//   registry->wait_for_shutdown(); // at most 10 s for both acknowledgements
//   registry->close_database();    // at most 5 s
//
// Every member runs on the GUI thread. QML models hand themselves to deferred_connect when
// their `registry` property is written; their reinit then runs in a task on the GUI executor.
// The waits block the GUI thread: they are meant for after the Qt event loop has returned (and
// for the 2 s of flush_sm_on_suspend). Their one deadline runs on rt's clock (a paused test
// clock included), on the worker arbiter's thread, while the GUI thread blocks for the result.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/executor.hpp"
#include "rt/oneshot.hpp"
#include "tessarin_app/actor.hpp"

namespace tessarin::actor {

using Actors = tessarin_app::actor::Actors;
using SharedActors = std::shared_ptr<const Actors>;
using Ack = rt::oneshot::Receiver<std::monostate>;

class ConnectedModel;

// Blocks the calling thread until every acknowledgement has come or its sender was dropped, or
// until `limit` has passed on rt's clock; the deadline runs as a task on `timer`, which must
// not be the calling thread's executor.
void wait_for_acks(rt::Executor timer, std::vector<Ack> acks, rt::Duration limit);

}  // namespace tessarin::actor

// At global scope: QML and the meta-object know it as "ActorRegistry".
class ActorRegistry : public QObject {
  Q_OBJECT

 public:
  // `actors` may be empty: connects then wait in a queue for connect().
  ActorRegistry(tessarin::actor::SharedActors actors, rt::Executor gui);
  static std::unique_ptr<ActorRegistry> from_actors(tessarin::actor::SharedActors actors,
                                                    rt::Executor gui);

  // Runs every queued connect, in the order queued, each in a task of its own. Hides
  // QObject::connect inside this class: write QObject::connect for Qt's.
  Q_INVOKABLE void connect();
  // Posts the shutdown messages once; a second call does nothing.
  Q_INVOKABLE void finish_shutdown();

  // Connects `model` to the actors: at once (in a task on the GUI executor) when the bundle is
  // there, else when connect() runs.
  void deferred_connect(QPointer<tessarin::actor::ConnectedModel> model);
  // Waits for the acknowledgements of the fan-out, at most 10 s in all; at once without one.
  void wait_for_shutdown();
  // Asks the session to checkpoint the database and waits at most 5 s.
  void close_database();
  // Asks the session to write its stream-management state and waits at most 2 s.
  void flush_sm_on_suspend();

  bool shutting_down() const { return shutting_down_; }
  // Whether a fan-out's acknowledgements are still to be waited for.
  bool awaiting_acks() const { return !shutdown_acks_.empty(); }
  const rt::Executor& gui_executor() const { return gui_; }

 private:
  std::vector<std::function<void(tessarin::actor::SharedActors)>> pending_connects_;
  tessarin::actor::SharedActors actors_;
  rt::Executor gui_;
  std::vector<tessarin::actor::Ack> shutdown_acks_;
  bool shutting_down_ = false;
  bool shutdown_started_ = false;
};

namespace tessarin::actor {
using ::ActorRegistry;
}  // namespace tessarin::actor
