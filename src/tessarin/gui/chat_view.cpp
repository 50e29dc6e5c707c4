/*
 * Holds the state of the chat shown in QML and turns calls from there into messages for the
 * command actor. A chat may be set before the connection exists; reinit then starts the model's
 * actor, links the command actor and requests what the current chat needs. Switching chats reports
 * the old one closed and the new one opened, then resets the per-chat state before chatChanged
 * goes out. Answers come back later through the answered overloads. The chat id is parsed from the
 * stored text at each use, so text that does not parse sends no chat command.
 */
#include "tessarin/gui/chat_view.hpp"

#include "base/log.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_core/qvariant.hpp"

namespace tessarin::gui::chat_view {
namespace {

// True when the command actor has a handle overload that accepts an M by move together with its
// context. The expression is only checked, never run.
template <class M>
concept HandledByCommandActor = requires(tessarin_app::commands::CommandActor& actor, M message,
                                         rt::Context<tessarin_app::commands::CommandActor>& ctx) {
  actor.handle(std::move(message), ctx);
};

template <class M>
void link_if_handled(std::optional<rt::Recipient<M>>& slot,
                     const tessarin::actor::CommandAddr& command) {
  // For a message without a handler the branch is discarded at compile time, so recipient<M>() is
  // not instantiated and the slot stays empty.
  if constexpr (HandledByCommandActor<M>) slot = command.recipient<M>();
}

}  // namespace

CommandLinks command_links_of(const tessarin::actor::CommandAddr& command) {
  CommandLinks links;
  // Unpacks the tuple and calls link_if_handled once per slot; M is deduced from the slot's type,
  // so a new slot in the tuple needs no change here.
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
  // The list is created with the view and stays owned by list_; callers get a plain pointer to it.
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
  // These setters do not compare first, so writing the same value signals again. Where only a real
  // change should notify, set_flag is used.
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
  // Both slow mode setters raise this one signal, so setting the two values in turn notifies
  // twice.
  emit slowModeChanged();
}
void TessarinChatView::setSlowModeNextSend(double value) {
  slow_mode_next_send_ = value;
  emit slowModeChanged();
}

void TessarinChatView::set_flag(bool& field, bool value, void (TessarinChatView::*signal)()) {
  if (field == value) return;
  // The field is stored before the signal, so a handler reads the new value.
  field = value;
  (this->*signal)();
}

// ---- the connection ----

void TessarinChatView::reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) {
  // This must come first: the subscriptions below dereference actor_. The executor is moved away
  // here and cannot be used afterwards.
  actor_ = tessarin::actor::start_model_actor(this, std::move(gui));
  tessarin::actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  links_ = chat_view::command_links_of(actors->command);
  // A chat set before the connection had no command actor to send to, so its file replay is
  // requested now.
  if (auto id = chat_id()) {
    send_command(chat_view::messages::ReplayJingleFileRequested{.chat_id = *id});
  }
  request_slow_mode();
  request_contact_status(true);
  // Readiness is announced last, when the actor, the links and the first requests are in place.
  set_ready(true);
}

// ---- opening a chat ----

void TessarinChatView::set_chat(const QString& chat) {
  // Setting the same chat again keeps the loaded page, draft state and flags.
  if (chat == chat_) return;
  // The old id has to be read before chat_ is overwritten, because chat_id() parses the current
  // text.
  const std::optional<models::ChatId> old_id = chat_id();
  chat_ = chat;
  const std::optional<models::ChatId> new_id = chat_id();

  if (command_actor()) {
    // Closing goes out before opening. When only one of the two ids parses, only its message is
    // sent.
    if (old_id) send_command(chat_view::messages::ChatClosedRequested{.chat_id = *old_id});
    if (new_id) {
      send_command(chat_view::messages::ChatOpenedRequested{.chat_id = *new_id});
      send_command(chat_view::messages::ReplayJingleFileRequested{.chat_id = *new_id});
    }
  }
  if (!chat_.isEmpty()) ask(chat_view::messages::RequestKnownJids{});

  // The zeros clear the old chat's slow mode at once, so it does not stay in force until the new
  // chat's values arrive.
  apply_slow_mode(chat_.toStdString(), 0, 0);
  request_slow_mode();

  requested_reply_ids_.clear();
  pending_window_target_.reset();
  set_flag(has_newer_, false, &TessarinChatView::hasNewerChanged);
  initial_page_loaded_ = false;
  // Goes up with each real change of chat, so the number differs from the one that held for the
  // previous chat.
  ++history_generation_;

  last_message_ts_ = 0;
  // The ids signal only if they held something; their timestamps are reset silently beside them.
  if (!last_message_id_.isEmpty()) {
    last_message_id_.clear();
    emit lastMessageIdChanged();
  }
  last_outgoing_ts_ = 0;
  if (!last_outgoing_message_id_.isEmpty()) {
    last_outgoing_message_id_.clear();
    emit lastOutgoingMessageIdChanged();
  }
  // No page of the new chat is loaded yet, so older messages are assumed to exist until a load
  // says otherwise.
  set_flag(has_more_, true, &TessarinChatView::hasMoreChanged);
  set_flag(loading_, false, &TessarinChatView::loadingChanged);
  set_flag(server_history_loading_, false, &TessarinChatView::serverHistoryLoadingChanged);

  saved_draft_.clear();
  draft_save_in_flight_ = false;
  pending_draft_.reset();

  nick_highlighter_ = tessarin_core::format::NickHighlighter();
  known_addresses_.clear();
  // A whisper's id names a room occupant, so it does not seed the known addresses; other chats
  // start with their own bare address.
  if (auto bare = models::parse_jid<xmpp::BareJid>(chat_.toStdString()); bare && !is_whisper()) {
    known_addresses_.push_back(*bare);
  }
  candidate_store_.clear();
  room_occupants_ = models::RoomOccupants{};

  // Both lists signal even if they were already empty, unlike the status below.
  mention_candidates_ = QVariantList();
  emit mentionCandidatesChanged();
  room_occupants_variant_ = QVariantList();
  emit roomOccupantsChanged();
  if (!chat_status_.isEmpty()) {
    chat_status_.clear();
    emit chatStatusChanged();
  }
  request_contact_status(true);
  // Sent last, so its handlers find the reset state. Handlers of the earlier signals already see
  // the new chat_.
  emit chatChanged();
}

// ---- chat-wide commands ----

void TessarinChatView::loadKnownJids() {
  if (closing()) return;
  ask(chat_view::messages::RequestKnownJids{});
}

QVariantMap TessarinChatView::markVisibleMessageAsRead(const QString& message_id) {
  auto id = chat_id();
  // A call from a handler of the list's own notifications waits for the next one.
  if (closing() || message_id.isEmpty() || list_->changing()) return {};
  // The row is marked locally first, so the view need not wait for the command. The command below
  // is sent even when no loaded row has this id or the row already stands at 3. The returned map
  // is always empty.
  const auto& rows = list_->rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id != message_id) continue;
    if (rows[i].readReceipt != 3) {
      // The rows are read-only here, so a copy is changed and handed back through replace_row,
      // which lets the list announce it. The loop ends right after, without touching the rows
      // again.
      MessageListItem row = rows[i];
      row.readReceipt = 3;
      list_->replace_row(i, std::move(row));
    }
    break;
  }
  if (id && command_actor()) {
    send_command(chat_view::messages::MarkMessagesAsRead{.chat_id = *id,
                                                         .message_id = message_id.toStdString()});
  }
  return {};
}

QVariantMap TessarinChatView::markChatRead() {
  auto id = chat_id();
  if (!closing() && id && command_actor()) {
    send_command(chat_view::messages::MarkChatRead{.chat_id = *id});
  }
  return {};
}

void TessarinChatView::chatOpened() {
  auto id = chat_id();
  if (!closing() && id && command_actor()) {
    // The same message that set_chat sends, so the view can report opening without a change of
    // chat.
    send_command(chat_view::messages::ChatOpenedRequested{.chat_id = *id});
  }
}

void TessarinChatView::chatClosed() {
  auto id = chat_id();
  if (!closing() && id && command_actor()) {
    send_command(chat_view::messages::ChatClosedRequested{.chat_id = *id});
  }
}

void TessarinChatView::reconnectMuc() {
  auto id = chat_id();
  if (!closing() && id && command_actor()) {
    send_command(chat_view::messages::JoinMucRequested{.room = *id, .nickname = ""});
  }
}

void TessarinChatView::pushClientFeedback(const QString& text) {
  auto id = chat_id();
  if (!closing() && id && command_actor()) {
    send_command(chat_view::messages::AddClientFeedbackRequested{.chat_id = *id,
                                                                 .text = text.toStdString()});
  }
}

QVariantMap TessarinChatView::getChatEncryptionInfo() {
  auto id = chat_id();
  // The empty map is no result; the answer arrives later through chatEncryptionInfoLoaded.
  if (!closing() && id) ask(chat_view::messages::RequestChatEncryptionInfo{.chat_id = *id});
  return {};
}

void TessarinChatView::request_contact_status(bool refresh) {
  auto bare = models::parse_jid<xmpp::BareJid>(chat_.toStdString());
  // set_chat may run before reinit has made the actor; reinit repeats the request then.
  if (!bare || !actor_) return;
  // Two requests go out, first without a refresh and then with one. If both answers carry the same
  // label, the second changes nothing and raises no signal.
  ask(chat_view::messages::RequestContactStatus{.contact = *bare, .refresh = false});
  if (refresh) ask(chat_view::messages::RequestContactStatus{.contact = *bare, .refresh = true});
}

void TessarinChatView::apply_contact_status(const models::ContactStatusPayload& payload) {
  const QString label = QString::fromStdString(payload.label);
  // An answer may arrive after the user has switched chats, so one whose jid is not exactly the
  // text of chat_ is dropped.
  if (QString::fromStdString(payload.jid) != chat_ || label == chat_status_) return;
  chat_status_ = label;
  emit chatStatusChanged();
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RequestContactStatus>,
                                models::ContactStatusPayload reply) {
  apply_contact_status(reply);
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RequestChatEncryptionInfo>,
                                models::EncryptionInfo reply) {
  // The reply becomes a variant map because QML reads it by key.
  emit chatEncryptionInfoLoaded(tessarin_core::qvariant::to_map(reply));
}
