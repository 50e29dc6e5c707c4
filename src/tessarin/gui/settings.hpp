#pragma once

// `SettingsController`: the two settings that live outside the settings file, the global
// switch that suppresses notifications (kept by the chat state actor) and whether sending
// translations is available (an outside service on the session bus). Its invokables post and
// return at once; answers come back as `settingsLoaded` and as bus events, so every live
// controller follows a change made through any other. Module tessarin::gui::settings.

#include <QObject>
#include <QVariantMap>

#include <optional>
#include <string_view>

#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/settings.hpp"

namespace tessarin::gui {

inline constexpr std::string_view kSettingsControllerTarget = "tessarin::gui::settings";

class SettingsController : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(bool notificationsSuppressed READ notificationsSuppressed WRITE
                 writeNotificationsSuppressed NOTIFY notificationsSuppressedChanged)
  Q_PROPERTY(bool translationSendingAvailable READ translationSendingAvailable WRITE
                 writeTranslationSendingAvailable NOTIFY translationSendingAvailableChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit SettingsController(QObject* parent = nullptr);

  // Asks for the settings snapshot; `settingsLoaded` brings it. Always an empty map.
  Q_INVOKABLE QVariantMap getSettings();
  // Hands the switch to the command actor; the new value comes back as a bus event.
  Q_INVOKABLE QVariantMap setNotificationsSuppressed(bool suppressed);
  Q_INVOKABLE void checkTranslationAvailability();

  bool notificationsSuppressed() const { return notifications_suppressed_; }
  bool translationSendingAvailable() const { return translation_sending_available_; }
  // QML writes only store the value and emit the signal.
  void writeNotificationsSuppressed(bool value);
  void writeTranslationSendingAvailable(bool value);

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kSettingsControllerTarget; }

  void answered(std::type_identity<tessarin_app::commands::messages::RequestSettings>,
                tessarin_core::models::SettingsPayload reply);
  void on_event(const tessarin_proto::events::AppEvent& event);

 signals:
  void settingsLoaded(const QVariantMap& payload);
  void notificationsSuppressedChanged();
  void translationSendingAvailableChanged();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  // Sets the suppression flag, emitting its signal only when it changed.
  void apply_notifications_suppressed(bool value);

  std::optional<rt::Addr<actor::ConnectedModelActor<SettingsController>>> actor_;
  bool notifications_suppressed_ = false;
  bool translation_sending_available_ = false;
};

}  // namespace tessarin::gui
