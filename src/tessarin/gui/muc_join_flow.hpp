#pragma once

// `TessarinMucJoinFlow`: the front end of joining, previewing, creating and inviting into group
// chats. It checks what the page typed, sends one command or query, and reports progress and
// outcomes as signals carrying a small map each; the progress of joins and of a creation comes
// back as application events, matched against what this object started. Module
// tessarin::gui::muc_join_flow.
//
// A join waits under the normalised text of the room it parsed, so events naming the room in
// its normalised form (a lower-case domain, say) find a join that QML typed otherwise.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"

namespace tessarin::gui {

inline constexpr std::string_view kMucJoinFlowTarget = "tessarin::gui::muc_join_flow";

class TessarinMucJoinFlow : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(
      QString defaultNick READ defaultNick WRITE write_default_nick NOTIFY defaultNickChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit TessarinMucJoinFlow(QObject* parent = nullptr);

  Q_INVOKABLE QVariantMap joinMuc(const QString& chat_id, const QString& name, const QString& nick);
  Q_INVOKABLE QVariantMap previewMuc(const QString& chat_id);
  Q_INVOKABLE QVariantMap loadCreateGroupServices();
  Q_INVOKABLE QVariantMap createGroup(const QString& name, const QString& invitees,
                                      const QString& service_jid);
  Q_INVOKABLE QVariantMap inviteToGroup(const QString& chat_id, const QString& invitees);

  QString defaultNick() const { return default_nick_; }
  void write_default_nick(const QString& value);

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kMucJoinFlowTarget; }

  void answered(std::type_identity<tessarin_app::commands::messages::RequestMucPreview>,
                tessarin_core::models::MucRoomPreviewPayload reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestCreateGroupServices>,
                tessarin_core::models::CreateGroupServicesPayload reply);
  void on_event(const tessarin_proto::events::AppEvent& event);

  // For tests: the joins waiting for their outcome, by normalised room text.
  const std::map<std::string, QString>& pending_joins() const { return pending_joins_; }

 signals:
  void defaultNickChanged();
  void mucPreviewLoaded(const QVariantMap& payload);
  void mucJoinBegin(const QVariantMap& payload);
  void mucJoined(const QVariantMap& payload);
  void mucJoinFailed(const QVariantMap& payload);
  void groupCreateBegin(const QVariantMap& payload);
  void groupCreated(const QVariantMap& payload);
  void groupCreateFailed(const QVariantMap& payload);
  void groupInviteBegin(const QVariantMap& payload);
  void groupInvited(const QVariantMap& payload);
  void groupInviteFailed(const QVariantMap& payload);
  void createGroupServicesLoaded(const QVariantMap& payload);
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  // The stored display name when the event carries none.
  QString name_for(const std::string& room, const std::string& event_name) const;

  std::optional<rt::Addr<actor::ConnectedModelActor<TessarinMucJoinFlow>>> actor_;
  std::map<std::string, QString> pending_joins_;
  std::string creating_room_;
  QString default_nick_;
};

}  // namespace tessarin::gui
