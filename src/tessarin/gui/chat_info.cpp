/*
 * Backs the details page of one chat: the invokable methods check the model's state and hand on a
 * query, a command or a model message, and the maps they return are empty. Results come later as
 * signals, emitted by the `answered` overload for the query's type. Avatar requests take another
 * path, through model messages to the `apply` overloads, which use the session client or start a
 * database task. App events are either passed on as signals or answered with fresh queries for the
 * shown chat. `reinit` has to run first, since it creates the actor and keeps the GUI executor.
 */
#include "tessarin/gui/chat_info.hpp"

#include <QPointer>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "tessarin_core/qvariant.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin::gui {

namespace {

namespace info_messages = tessarin_app::commands::messages;
namespace info_events = tessarin_proto::events;
namespace models = tessarin_core::models;
namespace enums = tessarin_core::enums;

QString info_text(const std::string& text) {
  return QString::fromStdString(text);
}

// A path handed over by QML, without a leading "file://".
std::string local_path(const QString& path) {
  QString text = path;
  if (text.startsWith(QLatin1String("file://"))) text = text.mid(7);
  return text.toStdString();
}

// Every failure on the way, from opening the database to a missing account, ends in false, so
// editing is offered only on a positive finding. The room is taken by value because the coroutine
// still needs it after it has been suspended.
rt::Task<bool> resolve_can_edit_room_avatar(std::string room) {
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kChatInfoTarget, "room avatar permission check failed, no db: {}",
                    pool.error().to_string());
    co_return false;
  }
  auto reading = tessarin_data::db::app_state::active_account(*pool);
  auto account = co_await std::move(reading);
  // Two cases are caught here: the read failed, or it worked and there is no active account.
  if (!account || !*account) co_return false;
  auto looking = tessarin_data::db::muc::own_affiliation_in_room(*pool, **account, std::move(room));
  auto affiliation = co_await std::move(looking);
  // The first test covers a failed read; a read that found no affiliation is handled inside
  // may_edit_room_avatar.
  co_return affiliation&& may_edit_room_avatar(*affiliation);
}

// The model can be destroyed while the database is being read. QPointer turns null in that case
// and the result is dropped, where a plain pointer would dangle.
rt::Task<void> check_room_avatar_permission(QPointer<TessarinChatInfo> model, std::string room) {
  // The room is copied, not moved, because the signal below names it again.
  auto checking = resolve_can_edit_room_avatar(room);
  bool can_edit = co_await std::move(checking);
  if (model) emit model->roomAvatarPermissionLoaded(info_text(room), can_edit);
}

}  // namespace

// The comparison is exact: "owner" and "admin" give true, while "member", other spellings and a
// missing affiliation give false.
bool may_edit_room_avatar(const std::optional<std::string>& affiliation) {
  return affiliation && (*affiliation == "owner" || *affiliation == "admin");
}

// ---- Pending trust list ----------------------------------------------------------------------

int PendingTrustSyncModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant PendingTrustSyncModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) {
    return {};
  }
  const PendingTrustSyncItem& row = rows_[static_cast<std::size_t>(index.row())];
  // The offsets have to match roleNames(): Qt::UserRole + 2 is "count" there and case 2 here.
  switch (role - Qt::UserRole) {
    case 0:
      return row.sender_jid;
    case 1:
      return row.sender_device_id;
    case 2:
      return row.count;
    case 3:
      return row.sender_verified;
    case 4:
      return row.sender_is_own;
    default:
      return {};
  }
}

QHash<int, QByteArray> PendingTrustSyncModel::roleNames() const {
  return {{Qt::UserRole, "senderJid"},
          {Qt::UserRole + 1, "senderDeviceId"},
          {Qt::UserRole + 2, "count"},
          {Qt::UserRole + 3, "senderVerified"},
          {Qt::UserRole + 4, "senderIsOwn"}};
}

bool PendingTrustSyncModel::replace(std::vector<PendingTrustSyncItem> rows) {
  // A replacement reached from inside another one (a QML handler of the reset) is skipped.
  if (replacing_) return false;
  // The reset calls run connected handlers directly, so the flag has to be up before the first
  // call and may drop only after the second. A handler that calls replace again then gets false
  // and cannot touch rows_ in the middle of the reset.
  replacing_ = true;
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  replacing_ = false;
  return true;
}

// ---- The object ------------------------------------------------------------------------------

TessarinChatInfo::TessarinChatInfo(QObject* parent) : actor::ConnectedModel(parent) {}

void TessarinChatInfo::reinit(const actor::SharedActors& actors, rt::Executor gui) {
  // Copied before the next line moves the executor away; the room permission check needs it later
  // to start its task.
  gui_ = gui;
  actor_ = actor::start_model_actor(this, std::move(gui));
  actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  set_ready(true);
}

// Emits even when the value is the same, and requests nothing; the page has to ask for the new
// chat's data itself.
void TessarinChatInfo::set_chat_id(const QString& value) {
  chat_id_ = value;
  emit chatIdChanged();
}

// The text is parsed anew at each use. Text that is not a valid id gives an empty optional, and
// the callers then send nothing.
std::optional<models::ChatId> TessarinChatInfo::chat_id() const {
  return models::parse_jid<models::ChatId>(chat_id_.toStdString());
}

// Uses actor_ without a test, so each caller has to make sure that it is set. The message type M
// also decides which answered overload gets the reply.
template <class M>
void TessarinChatInfo::query(M message) {
  actor_->do_send(actor::GuiQuery<M>{std::move(message)});
}

// The result comes with chatInfoLoaded; if the chat id cannot be parsed, no query is sent and no
// signal follows.
QVariantMap TessarinChatInfo::getChatInfo() {
  if (shutting_down() || !actor_) return {};
  if (auto chat = chat_id()) query(info_messages::RequestChatInfo{.chat_id = std::move(*chat)});
  return {};
}

QVariantMap TessarinChatInfo::setNotificationSetting(int setting) {
  // The range is tested before the cast to the enum, so a value such as 3 is dropped without a
  // signal.
  if (shutting_down() || !command_actor() || setting < 0 || setting > 2) return {};
  if (auto chat = chat_id()) {
    post_command(info_messages::SetNotificationSettingRequested{
        .chat_id = std::move(*chat), .setting = static_cast<enums::NotificationSetting>(setting)});
  }
  return {};
}

void TessarinChatInfo::setTranslationSettings(const QString& pinned_lang, int auto_translate) {
  // As with the notification setting, only 0 to 2 may reach the enum cast; anything else is
  // ignored.
  if (shutting_down() || !command_actor() || auto_translate < 0 || auto_translate > 2) return;
  // The language is trimmed on the way, so " de " is sent as "de" and a blank entry as an empty
  // string.
  if (auto chat = chat_id()) {
    post_command(info_messages::SetTranslationSettingsRequested{
        .chat_id = std::move(*chat),
        .mode = static_cast<enums::ChatTranslationMode>(auto_translate),
        .pinned_lang = pinned_lang.trimmed().toStdString()});
  }
}

void TessarinChatInfo::setOutgoingLanguage(const QString& lang) {
  if (shutting_down() || !command_actor()) return;
  if (auto chat = chat_id()) {
    post_command(info_messages::SetOutgoingLanguageRequested{.chat_id = std::move(*chat),
                                                             .lang = lang.trimmed().toStdString()});
  }
}

QVariantMap TessarinChatInfo::getEncryptionInfo() {
  if (shutting_down() || !actor_) return {};
  if (auto chat = chat_id()) {
    query(info_messages::RequestChatEncryptionInfo{.chat_id = std::move(*chat)});
  }
  return {};
}

// The answer comes as encryptionModeResult, not as chatEncryptionInfoLoaded, so the page can tell
// the outcome of its own request from a reload.
QVariantMap TessarinChatInfo::setChatEncryptionMode(int mode) {
  if (shutting_down() || !actor_) return {};
  auto chat = chat_id();
  if (!chat) return {};
  // Anything but the two OMEMO modes is sent as plaintext.
  std::string word = mode == 2 ? "omemo_legacy" : mode == 1 ? "omemo2" : "plaintext";
  query(info_messages::SetChatEncryptionModeRequested{.chat_id = std::move(*chat),
                                                      .mode = std::move(word)});
  return {};
}

// Shares chatEncryptionInfoLoaded with getEncryptionInfo, so one handler shows the result of both.
QVariantMap TessarinChatInfo::autoDetectEncryption() {
  if (shutting_down() || !actor_) return {};
  if (auto chat = chat_id()) {
    query(info_messages::AutoDetectEncryptionRequested{.chat_id = std::move(*chat)});
  }
  return {};
}

// The answer does two things: it refills the pending trust list and then emits omemoDevicesLoaded.
QVariantMap TessarinChatInfo::loadOmemoDevices() {
  if (shutting_down() || !actor_) return {};
  if (auto chat = chat_id()) query(info_messages::RequestOmemoDevices{.chat_id = std::move(*chat)});
  return {};
}

// The answer is a trust update, not a device list, so it does not refill the pending trust list by
// itself.
QVariantMap TessarinChatInfo::refreshOmemoDevices() {
  if (shutting_down() || !actor_) return {};
  if (auto chat = chat_id()) {
    query(info_messages::RefreshOmemoDevicesRequested{.chat_id = std::move(*chat)});
  }
  return {};
}

void TessarinChatInfo::resetOmemo2Sessions() {
  if (shutting_down() || !actor_) return;
  // This request needs a bare JID and not a ChatId. A text that fails to parse is reported with
  // the raw chat id, as there is no parsed form to name.
  auto jid = models::parse_jid<xmpp::BareJid>(chat_id_.toStdString());
  if (!jid) {
    emit omemo2SessionsReset(chat_id_, false, QStringLiteral("Invalid contact JID"));
    return;
  }
  query(info_messages::ResetOmemo2SessionsRequested{.jid = std::move(*jid)});
}

// An empty mode travels as it is and stands for removing the override, so setting and clearing
// share one message type and one answer.
QVariantMap TessarinChatInfo::request_omemo_trust_override(
    std::optional<enums::OmemoTrustMode> mode) {
  if (shutting_down() || !actor_) return {};
  if (auto chat = chat_id()) {
    query(info_messages::SetOmemoTrustOverrideRequested{.chat_id = std::move(*chat), .mode = mode});
  }
  return {};
}

QVariantMap TessarinChatInfo::setOmemoTrustOverride(int mode) {
  auto chat = chat_id();
  if (!chat) return {};
  // Only 0 and 1 are accepted; 2 is reported as a failure through the same signal that carries
  // real answers, so QML needs one handler for both.
  if (mode != 0 && mode != 1) {
    emit omemoTrustUpdated({{"success", false},
                            {"chatId", info_text(chat->str())},
                            {"message", "Invalid OMEMO trust mode"},
                            {"note", ""}});
    return {};
  }
  return request_omemo_trust_override(static_cast<enums::OmemoTrustMode>(mode));
}

QVariantMap TessarinChatInfo::clearOmemoTrustOverride() {
  return request_omemo_trust_override(std::nullopt);
}

QVariantMap TessarinChatInfo::setOmemoDeviceTrust(const QString& contact_jid, const QString& ns,
                                                  const QString& device_id,
                                                  const QString& fingerprint, int trust) {
  if (shutting_down() || !actor_) return {};
  auto chat = chat_id();
  if (!chat) return {};
  // Values from 0 to 3 pass to the enum cast below; 4 or -1 ends here with a failed
  // omemoTrustUpdated and nothing is sent.
  if (trust < 0 || trust > 3) {
    emit omemoTrustUpdated({{"success", false},
                            {"chatId", info_text(chat->str())},
                            {"message", "Invalid OMEMO device trust"},
                            {"note", ""}});
    return {};
  }
  query(info_messages::SetOmemoDeviceTrustRequested{
      .chat_id = std::move(*chat),
      .trust = static_cast<enums::OmemoDeviceTrust>(trust),
      .contact_jid = contact_jid.toStdString(),
      .namespace_ = ns.toStdString(),
      .device_id = device_id.toStdString(),
      .fingerprint = fingerprint.toStdString()});
  return {};
}

QVariantMap TessarinChatInfo::retryOmemoFingerprint(const QString& contact_jid, const QString& ns) {
  if (shutting_down() || !actor_) return {};
  if (auto chat = chat_id()) {
    query(info_messages::RetryOmemoFingerprintRequested{.chat_id = std::move(*chat),
                                                        .contact_jid = contact_jid.toStdString(),
                                                        .namespace_ = ns.toStdString()});
  }
  return {};
}

void TessarinChatInfo::setOwnAvatar(const QString& path) {
  if (shutting_down() || !actor_) return;
  std::string local = local_path(path);
  if (local.empty()) return;
  actor_->do_send(actor::ModelMessage<SetOwnAvatarRequested>{{.path = std::move(local)}});
}

void TessarinChatInfo::removeOwnAvatar() {
  if (shutting_down() || !actor_) return;
  // The default request has an empty path, which apply takes as the order to clear the avatar.
  actor_->do_send(actor::ModelMessage<SetOwnAvatarRequested>{});
}

void TessarinChatInfo::setRoomAvatar(const QString& path) {
  if (shutting_down() || !actor_) return;
  std::string local = local_path(path);
  // The same guard as for the own avatar: removal has to be asked for through removeRoomAvatar,
  // never by an empty choice.
  if (local.empty()) return;
  actor_->do_send(actor::ModelMessage<SetRoomAvatarRequested>{
      {.room = chat_id_.toStdString(), .path = std::move(local)}});
}

void TessarinChatInfo::removeRoomAvatar() {
  if (shutting_down() || !actor_) return;
  actor_->do_send(
      actor::ModelMessage<SetRoomAvatarRequested>{{.room = chat_id_.toStdString(), .path = {}}});
}

// The outcome arrives as roomAvatarPermissionLoaded, which names the room, so a late result for a
// chat left in the meantime can be told apart.
void TessarinChatInfo::checkRoomAvatarPermission() {
  if (shutting_down() || !actor_) return;
  actor_->do_send(actor::ModelMessage<CheckRoomAvatarPermission>{{.room = chat_id_.toStdString()}});
}

// ---- Answers ---------------------------------------------------------------------------------

void TessarinChatInfo::answered(std::type_identity<info_messages::RequestChatInfo>,
                                models::ChatInfoPayload reply) {
  // The photo is replaced in the reply before the conversion, so QML receives the preferred URL
  // and never the raw one. A chat without a photo is left as it is.
  if (reply.chat.photo) {
    reply.chat.photo =
        tessarin_data::db::avatar_normalization::preferred_avatar_url(*reply.chat.photo);
  }
  emit chatInfoLoaded(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::RequestChatEncryptionInfo>,
                                models::EncryptionInfo reply) {
  emit chatEncryptionInfoLoaded(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::AutoDetectEncryptionRequested>,
                                models::EncryptionInfo reply) {
  emit chatEncryptionInfoLoaded(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::SetChatEncryptionModeRequested>,
                                models::EncryptionInfo reply) {
  emit encryptionModeResult(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::RequestOmemoDevices>,
                                models::OmemoDevicesPayload reply) {
  std::vector<PendingTrustSyncItem> rows;
  rows.reserve(reply.pending_trust_sync.size());
  for (const auto& pending : reply.pending_trust_sync) {
    rows.push_back({.sender_jid = info_text(pending.sender_jid.str()),
                    .sender_device_id = info_text(pending.sender_device_id),
                    .count = static_cast<int>(pending.count),
                    .sender_verified = pending.sender_verified,
                    .sender_is_own = pending.sender_is_own});
  }
  // False means that this answer arrived inside a reset of the same list. Its rows are dropped and
  // logged, but both signals below are still sent.
  if (!pending_.replace(std::move(rows))) {
    base::log::warn(kChatInfoTarget, "pendingOmemoTrustSync already borrowed: {}",
                    "a replacement is under way");
  }
  // The list is replaced before either signal goes out, so handlers that read it find the new
  // rows.
  emit pendingOmemoTrustSyncChanged();
  emit omemoDevicesLoaded(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::SetOmemoTrustOverrideRequested>,
                                models::OmemoTrustUpdatePayload reply) {
  // Trust overrides, device trust, refreshes and fingerprint retries all end in this signal, so a
  // handler has to go by the map's content and not by the request.
  emit omemoTrustUpdated(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::SetOmemoDeviceTrustRequested>,
                                models::OmemoTrustUpdatePayload reply) {
  emit omemoTrustUpdated(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::RefreshOmemoDevicesRequested>,
                                models::OmemoTrustUpdatePayload reply) {
  emit omemoTrustUpdated(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::RetryOmemoFingerprintRequested>,
                                models::OmemoTrustUpdatePayload reply) {
  emit omemoTrustUpdated(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatInfo::answered(std::type_identity<info_messages::ResetOmemo2SessionsRequested>,
                                models::OmemoTrustUpdatePayload reply) {
  // Failures take this path too: success is passed on as it came, together with the message.
  emit omemo2SessionsReset(info_text(reply.chat_id.str()), reply.success, info_text(reply.message));
}

// ---- Avatars ---------------------------------------------------------------------------------

void TessarinChatInfo::apply(SetOwnAvatarRequested request) {
  // The session is looked up for each request and not kept. Without one the request is logged and
  // dropped, and no signal is emitted here.
  auto client = tessarin_session::session::Client::session();
  if (!client) {
    base::log::warn(kChatInfoTarget, "set own avatar failed, no active session: {}",
                    client.error().to_string());
    return;
  }
  if (request.path.empty()) {
    client->clear_own_avatar();
  } else {
    client->set_own_avatar(std::move(request.path));
  }
}

void TessarinChatInfo::apply(SetRoomAvatarRequested request) {
  auto client = tessarin_session::session::Client::session();
  if (!client) {
    base::log::warn(kChatInfoTarget, "set room avatar failed, no active session: {}",
                    client.error().to_string());
    return;
  }
  // An empty path is passed on as it is, so setting and removing are one call here, unlike the two
  // calls for the own avatar.
  client->set_room_avatar(std::move(request.room), std::move(request.path));
}

void TessarinChatInfo::apply(CheckRoomAvatarPermission request) {
  if (!gui_) return;
  // The task is detached, so nothing waits for it and it may outlive this object; that is why it
  // gets a QPointer and its own room string.
  rt::spawn_detached(*gui_, check_room_avatar_permission(QPointer<TessarinChatInfo>(this),
                                                         std::move(request.room)));
}

// ---- Events ----------------------------------------------------------------------------------

void TessarinChatInfo::reload_encryption() {
  // query() uses actor_ without testing it, and events can lead here without passing the checks of
  // the invokable methods.
  if (!actor_) return;
  auto chat = chat_id();
  if (!chat) return;
  // The first query copies the id because the second still needs it; the move has to stay in the
  // last one.
  query(info_messages::RequestChatEncryptionInfo{.chat_id = *chat});
  query(info_messages::RequestOmemoDevices{.chat_id = std::move(*chat)});
}

void TessarinChatInfo::on_event(const info_events::AppEvent& event) {
  // Events are matched by exact text, so the stored chat id has to be spelled the way the event's
  // id prints.
  std::string current = chat_id_.toStdString();
  if (const auto* trust = event.get_if<info_events::OmemoTrustChanged>()) {
    if (trust->chat_id == current) reload_encryption();
  } else if (const auto* mode = event.get_if<info_events::ChatEncryptionModeChanged>()) {
    if (mode->info.chat_id.str() == current) {
      emit chatEncryptionInfoLoaded(tessarin_core::qvariant::to_map(mode->info));
    }
  } else if (event.holds<info_events::OmemoTrustModeChanged>()) {
    // There is no chat to compare here, so the shown chat is reloaded whenever this event comes.
    reload_encryption();
  } else if (const auto* language = event.get_if<info_events::ContactLanguageChanged>()) {
    if (language->jid == current && actor_) {
      if (auto chat = chat_id()) query(info_messages::RequestChatInfo{.chat_id = std::move(*chat)});
    }
  } else if (const auto* updated = event.get_if<info_events::ChatUpdated>()) {
    const models::XmppChat& chat = updated->chat;
    if (chat.id.str() != current) return;
    // When the event carries the notification setting, that value alone is passed on and no query
    // is needed. Without it the full chat info is requested again.
    if (chat.notification_setting) {
      emit chatNotificationSettingChanged(info_text(chat.id.str()),
                                          static_cast<int>(*chat.notification_setting));
    } else if (actor_) {
      query(info_messages::RequestChatInfo{.chat_id = chat.id});
    }
  } else if (const auto* normalized = event.get_if<info_events::AvatarNormalized>()) {
    // Not filtered by chat: the receiver has to compare the original URL with the one it shows.
    emit avatarNormalized(info_text(normalized->original_url),
                          info_text(normalized->normalized_url));
  } else if (const auto* photo = event.get_if<info_events::SenderPhotoUpdated>()) {
    const auto& update = photo->update;
    // An update that names a muc_jid is skipped even if its jid matches the shown chat.
    if (update.muc_jid || update.jid != current) return;
    // An empty photo stays empty and skips the URL lookup, so the signal can tell QML that there
    // is no photo to show.
    std::string shown =
        update.photo.empty()
            ? std::string()
            : tessarin_data::db::avatar_normalization::preferred_avatar_url(update.photo);
    emit chatPhotoUpdated(info_text(update.jid), info_text(shown));
  } else if (const auto* failed = event.get_if<info_events::AvatarUpdateFailed>()) {
    // This too goes out for every JID, so the handler has to check whether the failure concerns
    // its chat.
    emit avatarUpdateFailed(info_text(failed->jid), info_text(failed->reason));
  }
}

}  // namespace tessarin::gui
