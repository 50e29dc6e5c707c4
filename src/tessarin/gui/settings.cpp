/*
 * Connects the settings properties of the GUI to the actors that own the values. reinit has to run
 * first: it starts the model actor, subscribes it to events and fetches the command actor; until
 * then requests are dropped. Requests go out as messages, and results return through answered and
 * on_event, which update the stored values and emit signals.
 */
#include "tessarin/gui/settings.hpp"

#include "tessarin_core/qvariant.hpp"

namespace tessarin::gui {

namespace {
namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;
}  // namespace

SettingsController::SettingsController(QObject* parent) : actor::ConnectedModel(parent) {}

void SettingsController::reinit(const actor::SharedActors& actors, rt::Executor gui) {
  actor_ = actor::start_model_actor(this, std::move(gui));
  actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  // The first availability value is requested here, after the subscriptions are in place, so that
  // its event is not missed.
  if (command_actor()) command_actor()->do_send(messages::CheckTranslationAvailability{});
  // Comes last, so that whoever reacts to ready finds both addresses already set.
  set_ready(true);
}

QVariantMap SettingsController::getSettings() {
  if (shutting_down()) return {};
  // The query goes through this object's own actor, and its reply arrives in answered.
  if (actor_) actor_->do_send(actor::GuiQuery<messages::RequestSettings>{});
  return {};
}

QVariantMap SettingsController::setNotificationsSuppressed(bool suppressed) {
  if (shutting_down()) return {};
  if (command_actor()) {
    command_actor()->do_send(messages::SaveNotificationsSuppressed{.suppressed = suppressed});
  }
  return {};
}

void SettingsController::checkTranslationAvailability() {
  if (shutting_down()) return;
  if (command_actor()) command_actor()->do_send(messages::CheckTranslationAvailability{});
}

// Emits even when the value is unchanged, unlike apply_notifications_suppressed.
void SettingsController::writeNotificationsSuppressed(bool value) {
  notifications_suppressed_ = value;
  emit notificationsSuppressedChanged();
}

void SettingsController::writeTranslationSendingAvailable(bool value) {
  translation_sending_available_ = value;
  emit translationSendingAvailableChanged();
}

void SettingsController::apply_notifications_suppressed(bool value) {
  if (value == notifications_suppressed_) return;
  notifications_suppressed_ = value;
  emit notificationsSuppressedChanged();
}

void SettingsController::answered(std::type_identity<messages::RequestSettings>,
                                  tessarin_core::models::SettingsPayload reply) {
  // The property is updated before the signal, so a settingsLoaded handler that reads it sees the
  // value from the same reply.
  apply_notifications_suppressed(reply.notifications_suppressed);
  emit settingsLoaded(tessarin_core::qvariant::to_map(reply));
}

void SettingsController::on_event(const events::AppEvent& event) {
  if (const auto* suppressed = event.get_if<events::NotificationsSuppressedChanged>()) {
    apply_notifications_suppressed(suppressed->suppressed);
  } else if (const auto* available =
                 event.get_if<events::TranslationSendingAvailabilityChanged>()) {
    // A repeated value emits nothing, which spares bindings a needless update.
    if (available->available == translation_sending_available_) return;
    translation_sending_available_ = available->available;
    emit translationSendingAvailableChanged();
  }
}

}  // namespace tessarin::gui
