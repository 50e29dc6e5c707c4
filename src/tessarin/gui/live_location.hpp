/*
 * Declares a model that QML binds to for one chat's live location. The session properties share a
 * single notify signal, so a change to one re-evaluates the bindings on all of them. Replies and
 * events enter through `answered` and `on_event`, which the model actor calls, and both feed the
 * private `apply`.
 */
#pragma once

// `TessarinLiveLocation`: whether a live-location session runs for one chat, when it expires,
// whether its positions are simulated and where it is, mirrored from the session list that the
// command layer reports (on `refresh` and with every LiveLocationSessionsChanged event). It
// starts and stops nothing. Module tessarin::gui::live_location.

#include <QObject>
#include <QString>

#include <optional>
#include <string_view>
#include <vector>

#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/live_location.hpp"

namespace tessarin::gui {

inline constexpr std::string_view kLiveLocationTarget = "tessarin::gui::live_location";

class TessarinLiveLocation : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QString chatId READ chatId WRITE set_chat_id NOTIFY chatIdChanged)
  Q_PROPERTY(bool active READ active WRITE write_active NOTIFY sessionChanged)
  Q_PROPERTY(double expires READ expires WRITE write_expires NOTIFY sessionChanged)
  Q_PROPERTY(bool simulated READ simulated WRITE write_simulated NOTIFY sessionChanged)
  Q_PROPERTY(double latitude READ latitude WRITE write_latitude NOTIFY sessionChanged)
  Q_PROPERTY(double longitude READ longitude WRITE write_longitude NOTIFY sessionChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit TessarinLiveLocation(QObject* parent = nullptr);

  // Asks for the session list; the properties change later, when the reply reaches `answered`.
  Q_INVOKABLE void refresh();

  QString chatId() const { return chat_id_; }
  bool active() const { return active_; }
  double expires() const { return expires_; }
  bool simulated() const { return simulated_; }
  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  // Setting a different id signals and then refreshes; setting the same id does nothing.
  void set_chat_id(const QString& value);
  void write_active(bool value);
  void write_expires(double value);
  void write_simulated(bool value);
  void write_latitude(double value);
  void write_longitude(double value);

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kLiveLocationTarget; }

  // The empty `type_identity` tag names the query being answered, so overload resolution can tell
  // replies to different queries apart.
  void answered(std::type_identity<tessarin_app::commands::messages::RequestLiveLocationSessions>,
                std::vector<tessarin_core::models::LiveLocationSessionRef> sessions);
  void on_event(const tessarin_proto::events::AppEvent& event);

 signals:
  void chatIdChanged();
  void sessionChanged();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  void apply(const std::vector<tessarin_core::models::LiveLocationSessionRef>& sessions);

  // Empty until `reinit` has started the actor.
  std::optional<rt::Addr<actor::ConnectedModelActor<TessarinLiveLocation>>> actor_;
  QString chat_id_;
  // From here down are the values that stand for "no session": false and 0.0. As 0.0 is also a
  // valid coordinate, `active_` must be checked before the position is used.
  bool active_ = false;
  double expires_ = 0.0;
  bool simulated_ = false;
  double latitude_ = 0.0;
  double longitude_ = 0.0;
};

}  // namespace tessarin::gui
