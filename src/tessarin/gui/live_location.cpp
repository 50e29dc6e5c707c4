/*
 * Keeps the published session fields in step with the session list entry whose chat equals
 * `chat_id_`. `reinit` starts the model actor, and `refresh` sends it a query whose reply arrives
 * in `answered`, while session changes arrive in `on_event`. Both paths end in `apply`, which
 * takes the list as complete: a chat that is absent from it becomes inactive.
 */
#include "tessarin/gui/live_location.hpp"

#include "base/log.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui {

namespace {
namespace live_messages = tessarin_app::commands::messages;
}  // namespace

TessarinLiveLocation::TessarinLiveLocation(QObject* parent) : actor::ConnectedModel(parent) {}

void TessarinLiveLocation::reinit(const actor::SharedActors& actors, rt::Executor gui) {
  // The actor must exist before it can be subscribed, and `ready` is set last, when the wiring is
  // done.
  actor_ = actor::start_model_actor(this, std::move(gui));
  actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  set_ready(true);
}

void TessarinLiveLocation::refresh() {
  if (shutting_down()) return;
  base::log::debug(kLiveLocationTarget, "live location component: refresh chat={} actor={}",
                   chat_id_.toStdString(), actor_.has_value());
  // Before `reinit` there is no actor, so a refresh only logs.
  if (actor_) actor_->do_send(actor::GuiQuery<live_messages::RequestLiveLocationSessions>{});
}

void TessarinLiveLocation::set_chat_id(const QString& value) {
  if (value == chat_id_) return;
  chat_id_ = value;
  emit chatIdChanged();
  refresh();
}

void TessarinLiveLocation::answered(
    std::type_identity<live_messages::RequestLiveLocationSessions>,
    std::vector<tessarin_core::models::LiveLocationSessionRef> sessions) {
  apply(sessions);
}

void TessarinLiveLocation::on_event(const tessarin_proto::events::AppEvent& event) {
  if (const auto* changed = event.get_if<tessarin_proto::events::LiveLocationSessionsChanged>()) {
    apply(changed->sessions);
  }
}

void TessarinLiveLocation::apply(
    const std::vector<tessarin_core::models::LiveLocationSessionRef>& sessions) {
  // The chat is read when the list arrives, so a late reply is matched against the chat shown now.
  std::string chat = chat_id_.toStdString();
  const tessarin_core::models::LiveLocationSessionRef* match = nullptr;
  for (const auto& session : sessions) {
    if (session.chat.str() == chat) {
      match = &session;
      break;
    }
  }
  base::log::debug(kLiveLocationTarget,
                   "live location component: apply chat={} sessions={} match={}", chat,
                   sessions.size(), match != nullptr);
  bool active = match != nullptr;
  double expires = match ? static_cast<double>(match->expires_ts) : 0.0;
  bool simulated = match && match->simulated;
  double latitude = match ? match->latitude : 0.0;
  double longitude = match ? match->longitude : 0.0;
  // Exact comparison of doubles works here because the values are copied, not computed. An
  // unchanged session emits nothing.
  if (active == active_ && expires == expires_ && simulated == simulated_ &&
      latitude == latitude_ && longitude == longitude_) {
    return;
  }
  // All fields are stored before the one signal, so a listener never sees a half-updated session.
  active_ = active;
  expires_ = expires;
  simulated_ = simulated;
  latitude_ = latitude;
  longitude_ = longitude;
  emit sessionChanged();
}

// The writers change only the local copy and signal without comparing; the next `apply` restores
// the session's values.
void TessarinLiveLocation::write_active(bool value) {
  active_ = value;
  emit sessionChanged();
}

void TessarinLiveLocation::write_expires(double value) {
  expires_ = value;
  emit sessionChanged();
}

void TessarinLiveLocation::write_simulated(bool value) {
  simulated_ = value;
  emit sessionChanged();
}

void TessarinLiveLocation::write_latitude(double value) {
  latitude_ = value;
  emit sessionChanged();
}

void TessarinLiveLocation::write_longitude(double value) {
  longitude_ = value;
  emit sessionChanged();
}

}  // namespace tessarin::gui
