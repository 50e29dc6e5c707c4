/*
 * Links one QML page to the actors and holds the list of trust notices the page shows. A call from
 * QML enters through an invokable and travels as a message to the page's model actor. A reply
 * comes back through the `answered` overload tagged with the request's type, and results reach QML
 * as signals. The three request structs defined here go to `apply` instead, and app events enter
 * through on_event. The actor's address starts out empty, so reinit has to come before the first
 * request.
 */
#pragma once

// `TessarinChatInfo`: the information page of one chat: its details and its notification and
// translation settings, the outgoing language, the own avatar and a room's avatar (with whether
// the user may change it), and the chat's encryption with its OMEMO devices, their trust and the
// pending trust-synchronisation notices. Every invokable posts and returns at once; answers
// arrive as signals. Module tessarin::gui::chat_info.

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <string_view>
#include <vector>

#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/messages/encryption.hpp"

namespace tessarin::gui {

inline constexpr std::string_view kChatInfoTarget = "tessarin::gui::chat_info";

// Messages of the page that its model actor carries out itself.
struct SetOwnAvatarRequested {
  std::string path;
};
// Names its room itself, so the request stays tied to that room even if chatId changes before the
// actor takes it up.
struct SetRoomAvatarRequested {
  std::string room;
  std::string path;
};
struct CheckRoomAvatarPermission {
  std::string room;
};

struct PendingTrustSyncItem {
  QString sender_jid;
  QString sender_device_id;
  int count = 0;
  bool sender_verified = false;
  bool sender_is_own = false;
};

// A flat list whose rows change only as a whole, through replace; there is no way to edit or
// insert a single row.
class PendingTrustSyncModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces every row (one reset); false when the model is already being changed.
  bool replace(std::vector<PendingTrustSyncItem> rows);
  // Refers to the live rows: copy whatever has to outlast the next replace.
  const std::vector<PendingTrustSyncItem>& rows() const { return rows_; }

 private:
  std::vector<PendingTrustSyncItem> rows_;
  // A model reset emits signals, and a slot on one of them can call replace again before the first
  // call has returned. This flag is what lets the nested call be refused instead of starting a
  // reset inside a reset.
  bool replacing_ = false;
};

// Whether an affiliation lets the user change a room's avatar.
bool may_edit_room_avatar(const std::optional<std::string>& affiliation);

class TessarinChatInfo : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QString chatId READ chatId WRITE set_chat_id NOTIFY chatIdChanged)
  Q_PROPERTY(
      QObject* pendingOmemoTrustSync READ pendingOmemoTrustSync NOTIFY pendingOmemoTrustSyncChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit TessarinChatInfo(QObject* parent = nullptr);

  // The map is returned before the actors have answered, so it cannot hold the chat's details.
  // Those arrive later through the `answered` overload for RequestChatInfo.
  Q_INVOKABLE QVariantMap getChatInfo();
  Q_INVOKABLE QVariantMap setNotificationSetting(int setting);
  Q_INVOKABLE void setTranslationSettings(const QString& pinned_lang, int auto_translate);
  Q_INVOKABLE void setOutgoingLanguage(const QString& lang);
  Q_INVOKABLE QVariantMap getEncryptionInfo();
  Q_INVOKABLE QVariantMap setChatEncryptionMode(int mode);
  Q_INVOKABLE QVariantMap autoDetectEncryption();
  Q_INVOKABLE QVariantMap loadOmemoDevices();
  Q_INVOKABLE QVariantMap refreshOmemoDevices();
  Q_INVOKABLE void resetOmemo2Sessions();
  Q_INVOKABLE QVariantMap setOmemoTrustOverride(int mode);
  Q_INVOKABLE QVariantMap clearOmemoTrustOverride();
  // An OMEMO device id is unique only within one account, so the contact has to be passed with it
  // to single out a device.
  Q_INVOKABLE QVariantMap setOmemoDeviceTrust(const QString& contact_jid, const QString& ns,
                                              const QString& device_id, const QString& fingerprint,
                                              int trust);
  Q_INVOKABLE QVariantMap retryOmemoFingerprint(const QString& contact_jid, const QString& ns);
  Q_INVOKABLE void setOwnAvatar(const QString& path);
  Q_INVOKABLE void removeOwnAvatar();
  Q_INVOKABLE void setRoomAvatar(const QString& path);
  Q_INVOKABLE void removeRoomAvatar();
  Q_INVOKABLE void checkRoomAvatarPermission();

  // The text as stored, which may be empty or no JID at all. Use chat_id() where a valid id is
  // needed.
  QString chatId() const { return chat_id_; }
  void set_chat_id(const QString& value);
  // Points at a member, so the address stays the same for the page's whole life and ends with it.
  // Nobody else may delete the model.
  QObject* pendingOmemoTrustSync() { return &pending_; }

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kChatInfoTarget; }

  // The empty type_identity argument picks the overload. The reply type alone could not: three
  // requests here answer with EncryptionInfo and five with OmemoTrustUpdatePayload. A new request
  // needs its own tagged overload, even if it shares a payload type.
  void answered(std::type_identity<tessarin_app::commands::messages::RequestChatInfo>,
                tessarin_core::models::ChatInfoPayload reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestChatEncryptionInfo>,
                tessarin_core::models::EncryptionInfo reply);
  void answered(std::type_identity<tessarin_app::commands::messages::AutoDetectEncryptionRequested>,
                tessarin_core::models::EncryptionInfo reply);
  void answered(
      std::type_identity<tessarin_app::commands::messages::SetChatEncryptionModeRequested>,
      tessarin_core::models::EncryptionInfo reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestOmemoDevices>,
                tessarin_core::models::OmemoDevicesPayload reply);
  void answered(
      std::type_identity<tessarin_app::commands::messages::SetOmemoTrustOverrideRequested>,
      tessarin_core::models::OmemoTrustUpdatePayload reply);
  void answered(std::type_identity<tessarin_app::commands::messages::SetOmemoDeviceTrustRequested>,
                tessarin_core::models::OmemoTrustUpdatePayload reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RefreshOmemoDevicesRequested>,
                tessarin_core::models::OmemoTrustUpdatePayload reply);
  void answered(
      std::type_identity<tessarin_app::commands::messages::RetryOmemoFingerprintRequested>,
      tessarin_core::models::OmemoTrustUpdatePayload reply);
  void answered(std::type_identity<tessarin_app::commands::messages::ResetOmemo2SessionsRequested>,
                tessarin_core::models::OmemoTrustUpdatePayload reply);
  // The apply overloads take their request by value, so its strings belong to the call and not to
  // the sender.
  void apply(SetOwnAvatarRequested request);
  void apply(SetRoomAvatarRequested request);
  void apply(CheckRoomAvatarPermission request);
  void on_event(const tessarin_proto::events::AppEvent& event);

 signals:
  void chatIdChanged();
  void chatInfoLoaded(const QVariantMap& payload);
  // Carries the URL it started from too, so a listener can match the new URL to the avatar it is
  // showing.
  void avatarNormalized(const QString& originalUrl, const QString& normalizedUrl);
  void phoneNumberLoaded(const QVariantMap& payload);
  void chatEncryptionInfoLoaded(const QVariantMap& payload);
  void encryptionModeResult(const QVariantMap& payload);
  void omemoDevicesLoaded(const QVariantMap& payload);
  void pendingOmemoTrustSyncChanged();
  void omemoTrustUpdated(const QVariantMap& payload);
  // Gives the chat's id because the answer may come after the page has moved on to another chat.
  void omemo2SessionsReset(const QString& chatId, bool success, const QString& message);
  void roomAvatarPermissionLoaded(const QString& chatId, bool canEdit);
  void chatPhotoUpdated(const QString& chatId, const QString& photo);
  void avatarUpdateFailed(const QString& chatId, const QString& reason);
  void chatNotificationSettingChanged(const QString& chatId, int setting);
  void readyChanged();

 protected:
  // The base class keeps the ready state, but the NOTIFY signal is declared in this class, so the
  // base reaches it through this hook.
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  using ModelActor = actor::ConnectedModelActor<TessarinChatInfo>;

  // The chatId text parsed as a chat id; none when empty or not a JID.
  std::optional<tessarin_core::models::ChatId> chat_id() const;
  // Only declared here: it can be used only where its definition is visible.
  template <class M>
  void query(M message);
  // The mode is optional so that one helper can serve both setting an override and clearing it,
  // with an empty mode for the clearing.
  QVariantMap request_omemo_trust_override(
      std::optional<tessarin_core::enums::OmemoTrustMode> mode);
  void reload_encryption();

  // Check that it holds an address before sending: dereferencing an empty optional is undefined
  // behaviour.
  std::optional<rt::Addr<ModelActor>> actor_;
  std::optional<rt::Executor> gui_;
  QString chat_id_;
  PendingTrustSyncModel pending_;
};

}  // namespace tessarin::gui
