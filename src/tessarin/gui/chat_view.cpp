#include "tessarin/gui/chat_view.hpp"

#include "base/log.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_app/commands.hpp"

namespace tessarin::gui::chat_view {
namespace {

template <class M>
concept HandledByCommandActor = requires(tessarin_app::commands::CommandActor& actor, M message,
                                         rt::Context<tessarin_app::commands::CommandActor>& ctx) {
  actor.handle(std::move(message), ctx);
};

template <class M>
void link_if_handled(std::optional<rt::Recipient<M>>& slot,
                     const tessarin::actor::CommandAddr& command) {
  if constexpr (HandledByCommandActor<M>) slot = command.recipient<M>();
}

}  // namespace

CommandLinks command_links_of(const tessarin::actor::CommandAddr& command) {
  CommandLinks links;
  std::apply([&](auto&... slot) { (link_if_handled(slot, command), ...); }, links.recipients);
  return links;
}

}  // namespace tessarin::gui::chat_view

namespace chat_view = tessarin::gui::chat_view;
namespace models = tessarin_core::models;

TessarinChatView::TessarinChatView(QObject* parent)
    : ConnectedModel(parent),
      list_(std::make_unique<tessarin::gui::message_list::MessageListModel>()) {
  tessarin::gui::message_list::register_meta_types();
}

TessarinChatView::~TessarinChatView() = default;

QObject* TessarinChatView::messages() {
  return list_.get();
}

std::optional<models::ChatId> TessarinChatView::chat_id() const {
  return models::parse_jid<models::ChatId>(chat_.toStdString());
}

bool TessarinChatView::is_whisper() const {
  auto id = chat_id();
  return id && id->occupant() != nullptr;
}

// ---- plain property writes: store and notify ----

void TessarinChatView::setFileTransfer(const QVariantMap& value) {
  file_transfer_ = value;
  emit fileTransferChanged();
}
void TessarinChatView::setChatStatus(const QString& value) {
  chat_status_ = value;
  emit chatStatusChanged();
}
void TessarinChatView::setServerHistoryLoading(bool value) {
  server_history_loading_ = value;
  emit serverHistoryLoadingChanged();
}
void TessarinChatView::setLoading(bool value) {
  loading_ = value;
  emit loadingChanged();
}
void TessarinChatView::setMentionCandidates(const QVariant& value) {
  mention_candidates_ = value;
  emit mentionCandidatesChanged();
}
void TessarinChatView::setRoomOccupants(const QVariant& value) {
  room_occupants_variant_ = value;
  emit roomOccupantsChanged();
}
void TessarinChatView::setHasMore(bool value) {
  has_more_ = value;
  emit hasMoreChanged();
}
void TessarinChatView::setHasNewer(bool value) {
  has_newer_ = value;
  emit hasNewerChanged();
}
void TessarinChatView::setLastMessageId(const QString& value) {
  last_message_id_ = value;
  emit lastMessageIdChanged();
}
void TessarinChatView::setLastOutgoingMessageId(const QString& value) {
  last_outgoing_message_id_ = value;
  emit lastOutgoingMessageIdChanged();
}
void TessarinChatView::setSlowModeSeconds(int value) {
  slow_mode_seconds_ = value;
  emit slowModeChanged();
}
void TessarinChatView::setSlowModeNextSend(double value) {
  slow_mode_next_send_ = value;
  emit slowModeChanged();
}

void TessarinChatView::set_flag(bool& field, bool value, void (TessarinChatView::*signal)()) {
  if (field == value) return;
  field = value;
  (this->*signal)();
}

// ---- the connection ----

void TessarinChatView::reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) {
  actor_ = tessarin::actor::start_model_actor(this, std::move(gui));
  tessarin::actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  links_ = chat_view::command_links_of(actors->command);
  if (auto id = chat_id()) {
    send_command(chat_view::messages::ReplayJingleFileRequested{.chat_id = *id});
  }
  request_slow_mode();
  set_ready(true);
}

// ---- opening a chat ----

void TessarinChatView::set_chat(const QString& chat) {
  if (chat == chat_) return;
  const std::optional<models::ChatId> old_id = chat_id();
  chat_ = chat;
  const std::optional<models::ChatId> new_id = chat_id();

  if (command_actor()) {
    if (new_id) {
      send_command(chat_view::messages::ReplayJingleFileRequested{.chat_id = *new_id});
    }
  }

  apply_slow_mode(chat_.toStdString(), 0, 0);
  request_slow_mode();

  requested_reply_ids_.clear();
  pending_window_target_.reset();
  set_flag(has_newer_, false, &TessarinChatView::hasNewerChanged);
  initial_page_loaded_ = false;
  ++history_generation_;

  last_message_ts_ = 0;
  if (!last_message_id_.isEmpty()) {
    last_message_id_.clear();
    emit lastMessageIdChanged();
  }
  last_outgoing_ts_ = 0;
  if (!last_outgoing_message_id_.isEmpty()) {
    last_outgoing_message_id_.clear();
    emit lastOutgoingMessageIdChanged();
  }
  set_flag(has_more_, true, &TessarinChatView::hasMoreChanged);
  set_flag(loading_, false, &TessarinChatView::loadingChanged);
  set_flag(server_history_loading_, false, &TessarinChatView::serverHistoryLoadingChanged);

  saved_draft_.clear();
  draft_save_in_flight_ = false;
  pending_draft_.reset();

  nick_highlighter_ = tessarin_core::format::NickHighlighter();
  known_addresses_.clear();
  if (auto bare = models::parse_jid<xmpp::BareJid>(chat_.toStdString()); bare && !is_whisper()) {
    known_addresses_.push_back(*bare);
  }
  room_occupants_ = models::RoomOccupants{};
  occupant_identities_.clear();

  mention_candidates_ = QVariantList();
  emit mentionCandidatesChanged();
  room_occupants_variant_ = QVariantList();
  emit roomOccupantsChanged();
  if (!chat_status_.isEmpty()) {
    chat_status_.clear();
    emit chatStatusChanged();
  }
  emit chatChanged();
}

// ---- invokables not wired to their commands yet: they send nothing ----

QVariantMap TessarinChatView::getChatDraft() {
  return {};
}
void TessarinChatView::requestMessageDetails(const QString&) {}
QVariantMap TessarinChatView::loadMentionCandidates(bool, const QString&) {
  return {};
}
QVariantMap TessarinChatView::loadRoomOccupants() {
  return {};
}
void TessarinChatView::loadKnownJids() {}
QVariantMap TessarinChatView::setChatDraft(const QString&) {
  return {};
}
QVariantMap TessarinChatView::markVisibleMessageAsRead(const QString&) {
  return {};
}
QVariantMap TessarinChatView::markChatRead() {
  return {};
}
void TessarinChatView::chatOpened() {}
void TessarinChatView::chatClosed() {}
void TessarinChatView::reconnectMuc() {}
QVariantMap TessarinChatView::getChatEncryptionInfo() {
  return {};
}
void TessarinChatView::pushClientFeedback(const QString&) {}
QVariantMap TessarinChatView::editTextMessage(const QString&, const QString&) {
  return {};
}
QVariantMap TessarinChatView::retractTextMessage(const QString&, bool) {
  return {};
}
QVariantMap TessarinChatView::resendFailedMessage(const QString&) {
  return {};
}
QVariantMap TessarinChatView::moderateMessage(const QString&, const QString&) {
  return {};
}
void TessarinChatView::checkModeratorPermission() {}
QVariantMap TessarinChatView::downloadMedia(const QString&, int) {
  return {};
}
void TessarinChatView::fetchLinkPreview(const QString&) {}
void TessarinChatView::dismissLinkPreview() {}
void TessarinChatView::acceptJingleFile(const QString&) {}
void TessarinChatView::rejectJingleFile(const QString&) {}
void TessarinChatView::cancelJingleFile(const QString&) {}
void TessarinChatView::dismissJingleFile(const QString&) {}
void TessarinChatView::refreshJingleFile() {}
QVariantMap TessarinChatView::sendJingleTestFile() {
  return {};
}
QVariantMap TessarinChatView::sendJingleIbbTestFile() {
  return {};
}
QVariantMap TessarinChatView::startLiveLocation(double, double, double, bool, int, const QString&,
                                                bool, bool) {
  return {};
}
void TessarinChatView::publishLiveLocation(double, double) {}
void TessarinChatView::stopLiveLocation() {}
QVariantMap TessarinChatView::sendReaction(const QString&, const QString&, bool) {
  return {};
}
