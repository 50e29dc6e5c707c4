/*
 * Looks up a readable name for a coordinate and publishes it through properties that share one
 * change signal. Both resolve calls go through lookup, which remembers the coordinate in latest_,
 * raises the resolving flag and sends a query; answered takes the reply only if its coordinate
 * equals the remembered one. A lookup before reinit is logged and dropped.
 */
#include "tessarin/gui/place_name.hpp"

#include <cmath>

#include "base/log.hpp"

namespace tessarin::gui {

TessarinPlaceName::TessarinPlaceName(QObject* parent) : actor::ConnectedModel(parent) {}

void TessarinPlaceName::reinit(const actor::SharedActors& actors, rt::Executor gui) {
  actor_ = actor::start_model_actor(this, std::move(gui));
  take_command_actor(actors);
  set_ready(true);
}

void TessarinPlaceName::resolve(double latitude, double longitude) {
  lookup(false, latitude, longitude);
}

void TessarinPlaceName::resolveCity(double latitude, double longitude) {
  lookup(true, latitude, longitude);
}

void TessarinPlaceName::lookup(bool city, double latitude, double longitude) {
  // NaN must not get through: it is unequal to itself, so no answer could ever match it and the
  // resolving flag would stay up.
  if (!std::isfinite(latitude) || shutting_down() || !std::isfinite(longitude)) return;
  if (!actor_) {
    base::log::warn(kPlaceNameTarget,
                    "place name component: resolve before the actor was connected");
    return;
  }
  base::log::debug(kPlaceNameTarget, "place name component: resolve {},{} city={}", latitude,
                   longitude, city);
  latest_ = std::pair{latitude, longitude};
  // The previous label stays visible during the lookup, and a second lookup while one is open
  // raises no further signal.
  if (!resolving_) {
    resolving_ = true;
    emit resolvedChanged();
  }
  actor_->do_send(actor::GuiQuery<tessarin_app::commands::messages::ResolvePlaceName>{
      {.latitude = latitude, .longitude = longitude, .city = city}});
}

void TessarinPlaceName::clear() {
  // Forgotten ahead of the early return, so late answers are refused even when nothing is on
  // display.
  latest_.reset();
  if (label_.isEmpty() && !resolving_) return;
  label_.clear();
  primary_.clear();
  secondary_.clear();
  resolving_ = false;
  emit resolvedChanged();
}

void TessarinPlaceName::answered(
    std::type_identity<tessarin_app::commands::messages::ResolvePlaceName>,
    tessarin_core::models::PlaceNamePayload reply) {
  // Lookups overlap: only the latest one's answer is shown.
  if (!latest_ || latest_->first != reply.latitude || latest_->second != reply.longitude) return;
  QString label = QString::fromStdString(reply.label);
  // The resolving test matters: a lookup that yields the same label must still go on to lower the
  // flag.
  if (label == label_ && !resolving_) return;
  label_ = std::move(label);
  primary_ = QString::fromStdString(reply.primary);
  secondary_ = QString::fromStdString(reply.secondary);
  resolving_ = false;
  emit resolvedChanged();
}

void TessarinPlaceName::write_label(const QString& value) {
  label_ = value;
  emit resolvedChanged();
}

void TessarinPlaceName::write_primary(const QString& value) {
  primary_ = value;
  emit resolvedChanged();
}

void TessarinPlaceName::write_secondary(const QString& value) {
  secondary_ = value;
  emit resolvedChanged();
}

// Changes the flag alone; no query is started or abandoned.
void TessarinPlaceName::write_resolving(bool value) {
  resolving_ = value;
  emit resolvedChanged();
}

}  // namespace tessarin::gui
