/*
 * Links a model to its registry and publishes its readiness; the flag is stored before the signal,
 * so handlers read the new value.
 */
#include "tessarin/actor/active_model.hpp"

namespace tessarin::actor {

void ConnectedModel::set_registry(QObject* registry) {
  registry_ = qobject_cast<ActorRegistry*>(registry);
  // The cast also gives null for an object of another type.
  if (!registry_) {
    base::log::warn(log_target(), "Actor Registry no longer exists.");
    return;
  }
  registry_->deferred_connect(QPointer<ConnectedModel>(this));
}

void ConnectedModel::set_ready(bool ready) {
  ready_ = ready;
  emit_ready_changed();
}

}  // namespace tessarin::actor
