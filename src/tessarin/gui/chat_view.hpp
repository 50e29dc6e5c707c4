#pragma once

// `TessarinChatView`: the QML object of one open conversation. It owns the message list, sends
// commands straight to the command actor and queries through its own model actor, and takes
// every change from the event bus. Answers and events are applied only when their chat equals
// `chat` byte for byte; history answers also carry the window's generation and are dropped
// when a newer window was asked for. Module tessarin::gui::chat_view; its parts are in
// chat_view/ (handlers: the model actor, methods: live updates and history, send: composing).
//
// The command actor is reached through one recipient per message, which reinit fills for the
// messages the command actor handles; set_command_links replaces them (tests answer with a
// stand-in).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin/gui/message_list.hpp"
#include "tessarin_app/commands/messages/chat_send.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/messages/encryption.hpp"
#include "tessarin_app/commands/messages/groups.hpp"
#include "tessarin_app/commands/messages/history.hpp"
#include "tessarin_app/commands/messages/location.hpp"
#include "tessarin_app/commands/messages/media.hpp"
#include "tessarin_app/commands/messages/read_markers.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin::gui::chat_view {

inline constexpr std::string_view kChatViewTarget = "tessarin::gui::chat_view";
inline constexpr std::string_view kChatViewHandlersTarget = "tessarin::gui::chat_view::handlers";

namespace messages = tessarin_app::commands::messages;
using HistoryLoadKind = messages::HistoryLoadKind;

// Shared by every chat view of the process: the sequence part of local temporary ids.
extern std::atomic<std::uint64_t> NEXT_TEMP_ID_SEQUENCE;

// A window of rows around a message (or the newest rows), or the rows after the window.
struct HistoryRowsRequest {
  struct Window {
    std::optional<std::string> target;
  };
  struct Newer {
    std::int32_t page_size = 0;
  };
  std::variant<Window, Newer> kind;
};
// "Window(Some(\"id\"))", "Window(None)" or "Newer(25)".
std::string debug_form(const HistoryRowsRequest& request);

// How a batch of rows enters the list.
enum class HistoryRowsApply { Merge = 0, AppendNewer = 1, Replace = 2 };

// The view's own messages to its model actor.
struct RequestMessages {
  std::uint64_t history_generation = 0;
  tessarin_core::models::ChatId chat;
  std::int32_t page_size = 0;
  HistoryLoadKind kind = HistoryLoadKind::Initial;
};
struct FinishHistoryRequest {
  std::uint32_t received = 0;
  bool exhausted = false;
  std::uint64_t generation = 0;
  std::string chat;
  HistoryLoadKind kind = HistoryLoadKind::Initial;
};
struct RequestHistoryRows {
  std::uint64_t generation = 0;
  tessarin_core::models::ChatId chat;
  HistoryRowsRequest request;
};
struct RequestReplyContextBody {
  tessarin_core::models::ChatId chat;
  std::string target_id;
};
struct CheckSlowMode {
  std::string chat;
};
// Whether the user may moderate in the room (its text): the own occupant's role is "moderator".
struct CheckModeratorPermission {
  std::string chat;
};
// A query of the command actor whose answer the view applies with answered().
template <class M>
struct LinkedQuery {
  M query;
};

// Where the view's commands and queries go, one recipient per message; absent ones are not
// sent.
template <class... M>
struct RecipientsOf {
  std::tuple<std::optional<rt::Recipient<M>>...> recipients;

  template <class X>
  const std::optional<rt::Recipient<X>>& get() const {
    return std::get<std::optional<rt::Recipient<X>>>(recipients);
  }
  template <class X>
  std::optional<rt::Recipient<X>>& get() {
    return std::get<std::optional<rt::Recipient<X>>>(recipients);
  }
};
using CommandLinks = RecipientsOf<
    messages::SendMessageRequested, messages::ReplayJingleFileRequested,
    messages::RequestChatHistory, messages::RequestHistoryWindow, messages::RequestNewerHistory,
    messages::RequestReplyBodyFromHistory, messages::RefreshChatTail, messages::ChatOpenedRequested,
    messages::ChatClosedRequested, messages::RequestKnownJids, messages::RequestContactStatus,
    messages::RequestChatDraft, messages::SaveChatDraft, messages::MarkMessagesAsRead,
    messages::MarkChatRead, messages::JoinMucRequested, messages::AddClientFeedbackRequested,
    messages::RequestChatEncryptionInfo, messages::EditTextMessageRequested,
    messages::RetractMessageRequested, messages::ModerateMessageRequested,
    messages::ResendMessageRequested, messages::SendReactionRequested,
    messages::RequestMessageDetails, messages::DownloadMediaRequested,
    messages::FetchLinkPreviewRequested, messages::AcceptJingleFileRequested,
    messages::RejectJingleFileRequested, messages::CancelJingleFileRequested,
    messages::DismissJingleFileRequested, messages::StartLiveLocationRequested,
    messages::PublishLiveLocationRequested, messages::StopLiveLocationRequested,
    messages::RequestMentionCandidates, messages::RequestRoomOccupants>;

// The command actor's recipients for the messages it handles.
CommandLinks command_links_of(const tessarin::actor::CommandAddr& command);

// One page of rows as it is applied.
struct HistoryPage {
  std::vector<tessarin_core::models::XmppMessage> messages;
  std::vector<std::string> mention_nicks;
  std::optional<std::vector<tessarin_core::models::OccupantMentionIdentity>> identities;
};

// The plain-text body of a shared contact address.
std::string roster_share_fallback_text(const std::string& jid, const std::string& name,
                                       const std::string& caption);
// The "geo:" URI of the position, with the caption on a second line when there is one.
std::string location_fallback_text(const std::string& caption, double latitude, double longitude);
// "local-<unix millis>-<sequence>", the sequence taken from NEXT_TEMP_ID_SEQUENCE.
std::string next_local_temp_id();

// The file that a peer-to-peer test sends: its name ends in "-test-<pid>.txt" after the mode,
// "auto" or "ibb", and its text names the transport and numbers 256 lines.
std::string jingle_test_file_name(bool in_band);
std::string jingle_test_file_content(bool in_band);
// Writes the text to the file in place of any file or link there, through a fresh file beside
// it: an existing link is replaced, never followed.
base::Result<void> replace_file(const std::filesystem::path& file, std::string_view text);

// The nicks a shown group message offers as mention candidates: its sender's name and nick,
// trimmed; none for other messages.
std::vector<std::string> store_mention_candidates(
    const tessarin_core::models::XmppMessage& message);
tessarin_core::models::MentionCandidate mention_candidate_from_nick(const std::string& nick);

class ChatViewHandlers;

}  // namespace tessarin::gui::chat_view

// At global scope: QML and the meta-object know it as "TessarinChatView".
class TessarinChatView : public tessarin::actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(
      QVariantMap fileTransfer READ fileTransfer WRITE setFileTransfer NOTIFY fileTransferChanged)
  Q_PROPERTY(QString chat READ chat WRITE set_chat NOTIFY chatChanged)
  Q_PROPERTY(bool isWhisper READ is_whisper WRITE setIsWhisper NOTIFY chatChanged)
  Q_PROPERTY(QString chatStatus READ chatStatus WRITE setChatStatus NOTIFY chatStatusChanged)
  Q_PROPERTY(bool serverHistoryLoading READ serverHistoryLoading WRITE setServerHistoryLoading
                 NOTIFY serverHistoryLoadingChanged)
  Q_PROPERTY(bool loading READ loading WRITE setLoading NOTIFY loadingChanged)
  Q_PROPERTY(QVariant mentionCandidates READ mentionCandidates WRITE setMentionCandidates NOTIFY
                 mentionCandidatesChanged)
  Q_PROPERTY(
      QVariant roomOccupants READ roomOccupants WRITE setRoomOccupants NOTIFY roomOccupantsChanged)
  Q_PROPERTY(bool hasMore READ hasMore WRITE setHasMore NOTIFY hasMoreChanged)
  Q_PROPERTY(bool hasNewer READ hasNewer WRITE setHasNewer NOTIFY hasNewerChanged)
  Q_PROPERTY(
      QString lastMessageId READ lastMessageId WRITE setLastMessageId NOTIFY lastMessageIdChanged)
  Q_PROPERTY(QString lastOutgoingMessageId READ lastOutgoingMessageId WRITE setLastOutgoingMessageId
                 NOTIFY lastOutgoingMessageIdChanged)
  Q_PROPERTY(
      int slowModeSeconds READ slowModeSeconds WRITE setSlowModeSeconds NOTIFY slowModeChanged)
  Q_PROPERTY(double slowModeNextSend READ slowModeNextSend WRITE setSlowModeNextSend NOTIFY
                 slowModeChanged)
  Q_PROPERTY(QObject* messages READ messages NOTIFY messagesChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  using Handlers = tessarin::gui::chat_view::ChatViewHandlers;
  using ModelActor = tessarin::actor::ConnectedModelActor<TessarinChatView>;

  explicit TessarinChatView(QObject* parent = nullptr);
  ~TessarinChatView() override;

  // ---- properties ----
  QVariantMap fileTransfer() const { return file_transfer_; }
  void setFileTransfer(const QVariantMap& value);
  QString chat() const { return chat_; }
  void set_chat(const QString& chat);
  bool is_whisper() const;
  void setIsWhisper(bool) { emit chatChanged(); }
  QString chatStatus() const { return chat_status_; }
  void setChatStatus(const QString& value);
  bool serverHistoryLoading() const { return server_history_loading_; }
  void setServerHistoryLoading(bool value);
  bool loading() const { return loading_; }
  void setLoading(bool value);
  QVariant mentionCandidates() const { return mention_candidates_; }
  void setMentionCandidates(const QVariant& value);
  QVariant roomOccupants() const { return room_occupants_variant_; }
  void setRoomOccupants(const QVariant& value);
  bool hasMore() const { return has_more_; }
  void setHasMore(bool value);
  bool hasNewer() const { return has_newer_; }
  void setHasNewer(bool value);
  QString lastMessageId() const { return last_message_id_; }
  void setLastMessageId(const QString& value);
  QString lastOutgoingMessageId() const { return last_outgoing_message_id_; }
  void setLastOutgoingMessageId(const QString& value);
  int slowModeSeconds() const { return slow_mode_seconds_; }
  void setSlowModeSeconds(int value);
  double slowModeNextSend() const { return slow_mode_next_send_; }
  void setSlowModeNextSend(double value);
  QObject* messages();

  // ---- invokables, in the order QML sees them ----
  Q_INVOKABLE QVariantMap loadHistory(int page_size);
  Q_INVOKABLE QVariantMap getChatDraft();
  Q_INVOKABLE void requestMessageDetails(const QString& message_id);
  Q_INVOKABLE void jumpToMessage(const QString& message_id);
  Q_INVOKABLE void loadLatestMessages();
  Q_INVOKABLE void loadNewerHistory(int page_size);
  Q_INVOKABLE QVariantMap loadMentionCandidates(bool is_group, const QString& fallback_name);
  Q_INVOKABLE QVariantMap loadRoomOccupants();
  Q_INVOKABLE void loadKnownJids();
  Q_INVOKABLE QVariantMap setChatDraft(const QString& text);
  Q_INVOKABLE QVariantMap markVisibleMessageAsRead(const QString& message_id);
  Q_INVOKABLE QVariantMap markChatRead();
  Q_INVOKABLE void chatOpened();
  Q_INVOKABLE void chatClosed();
  Q_INVOKABLE void reconnectMuc();
  Q_INVOKABLE QVariantMap getChatEncryptionInfo();
  Q_INVOKABLE void pushClientFeedback(const QString& text);
  Q_INVOKABLE QVariantMap editTextMessage(const QString& message_id, const QString& text);
  Q_INVOKABLE QVariantMap retractTextMessage(const QString& message_id, bool is_group);
  Q_INVOKABLE QVariantMap resendFailedMessage(const QString& message_id);
  Q_INVOKABLE QVariantMap moderateMessage(const QString& message_id, const QString& reason);
  Q_INVOKABLE void checkModeratorPermission();
  Q_INVOKABLE QVariantMap downloadMedia(const QString& message_id, int media_type);
  Q_INVOKABLE void fetchLinkPreview(const QString& text);
  Q_INVOKABLE void dismissLinkPreview();
  Q_INVOKABLE void acceptJingleFile(const QString& id);
  Q_INVOKABLE void rejectJingleFile(const QString& id);
  Q_INVOKABLE void cancelJingleFile(const QString& id);
  Q_INVOKABLE void dismissJingleFile(const QString& id);
  Q_INVOKABLE void refreshJingleFile();
  Q_INVOKABLE int loadedMessageIndex(const QString& message_id);
  Q_INVOKABLE QVariantMap sendTextMessage(const QString& text, const QStringList& mentions,
                                          const QVariantMap& reply_context, bool is_group);
  Q_INVOKABLE QVariantMap sendImageMessage(const QString& file_path, const QString& caption,
                                           const QVariantMap& reply_context, bool is_group,
                                           bool force_jingle);
  Q_INVOKABLE QVariantMap sendVideoMessage(const QString& file_path, const QString& caption,
                                           const QVariantMap& reply_context, bool is_group,
                                           bool force_jingle);
  Q_INVOKABLE QVariantMap sendDocumentMessage(const QString& file_path, const QString& caption,
                                              const QVariantMap& reply_context, bool is_group,
                                              bool force_jingle);
  Q_INVOKABLE QVariantMap sendJingleTestFile();
  Q_INVOKABLE QVariantMap sendJingleIbbTestFile();
  Q_INVOKABLE QVariantMap sendAudioMessage(const QString& file_path, int total_seconds,
                                           const QVariantMap& reply_context, bool is_group,
                                           bool force_jingle);
  Q_INVOKABLE QVariantMap sendStickerMessage(const QString& file_path,
                                             const QVariantMap& reply_context, bool is_group);
  Q_INVOKABLE QVariantMap sendContactMessage(const QString& file_path, const QString& caption,
                                             const QVariantMap& reply_context, bool is_group);
  Q_INVOKABLE QVariantMap sendRosterContactMessage(const QString& jid, const QString& name,
                                                   const QString& caption,
                                                   const QVariantMap& reply_context, bool is_group);
  Q_INVOKABLE QVariantMap sendLocationMessage(double latitude, double longitude, double accuracy,
                                              bool has_accuracy, const QString& label,
                                              const QString& caption,
                                              const QVariantMap& reply_context, bool is_group);
  Q_INVOKABLE QVariantMap startLiveLocation(double latitude, double longitude, double accuracy,
                                            bool has_accuracy, int duration_seconds,
                                            const QString& caption, bool is_group, bool simulated);
  Q_INVOKABLE void publishLiveLocation(double latitude, double longitude);
  Q_INVOKABLE void stopLiveLocation();
  Q_INVOKABLE QVariantMap sendReaction(const QString& emoji, const QString& message_id,
                                       bool is_group);

  // ---- the connection ----
  void reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return tessarin::gui::chat_view::kChatViewTarget; }
  void set_command_links(tessarin::gui::chat_view::CommandLinks links) {
    links_ = std::move(links);
  }
  const std::optional<rt::Addr<ModelActor>>& model_actor() const { return actor_; }

  // ---- what the other parts use ----
  // The chat as a chat id; none when `chat` is empty or no JID.
  std::optional<tessarin_core::models::ChatId> chat_id() const;
  tessarin::gui::message_list::MessageListModel& list() { return *list_; }
  std::uint64_t history_generation() const { return history_generation_; }
  bool initial_page_loaded() const { return initial_page_loaded_; }
  bool draft_save_in_flight() const { return draft_save_in_flight_; }
  // Whether invokables must do nothing: the registry has begun its shutdown.
  bool closing() const { return shutting_down(); }

  // Sends a command to the command actor without waiting; nothing without its recipient.
  template <class M>
  void send_command(M message) const {
    if (const auto& to = links_.get<M>()) to->do_send(std::move(message));
  }
  template <class M>
  const std::optional<rt::Recipient<M>>& link() const {
    return links_.get<M>();
  }

  // Live updates.
  void on_bus_event(const tessarin_proto::events::AppEvent& event);
  void update_message_row(const tessarin_core::models::XmppMessage& message);
  MessageListItem new_message_list_item(const tessarin_core::models::XmppMessage& message);
  void note_last_message_id(const tessarin_core::models::XmppMessage& message);
  void patch_message_content(const tessarin_core::models::XmppMessage& message);
  void patch_message_retracted(const tessarin_core::models::XmppMessage& message);
  void update_message_media(const tessarin_core::models::MessageMediaUpdate& update);
  void drop_attached_message(const std::string& chat, const std::string& message_id);
  void patch_send_status(const std::string& chat, const std::string& message_id,
                         tessarin_core::enums::SendStatus status);
  void patch_message_reaction(const std::string& chat, const std::string& message_id,
                              const std::string& reactions, const std::string& details,
                              const std::string& own, bool has_reactions);
  void patch_message_receipt(const std::string& chat, const std::string& message_id,
                             tessarin_core::enums::ReadReceipt receipt);
  void patch_live_location(const std::string& chat, const std::string& session_id,
                           std::optional<std::pair<double, double>> position);
  void patch_link_metadata(const std::string& chat, const std::string& message_id,
                           const tessarin_core::models::LinkMetadata& metadata);
  void update_sender_photo(const tessarin_core::models::SenderPhotoUpdate& update);
  void update_chat_info(const tessarin_core::models::XmppChat& chat);
  void emit_unread_count_update(const std::string& chat, std::int64_t count);

  // History.
  void request_history_rows(tessarin::gui::chat_view::HistoryRowsRequest request);
  void apply_history_rows(tessarin::gui::chat_view::HistoryPage page,
                          tessarin::gui::chat_view::HistoryRowsApply mode);
  void start_server_history_loading(const std::string& chat);
  void refresh_open_chat_tail();
  void fill_reply_preview_or_request(MessageListItem& item);
  void finish_history_request(const tessarin::gui::chat_view::FinishHistoryRequest& finished);
  void finish_history_rows(std::uint64_t generation,
                           const tessarin::gui::chat_view::HistoryRowsRequest& request,
                           std::optional<tessarin::gui::chat_view::messages::HistoryRows> rows);
  void set_reply_context_body(const std::string& target_id, const std::string& text,
                              const std::string& sender);

  // Composing.
  QVariantMap send_outgoing_message(tessarin_core::controller::OutgoingMessageContent content,
                                    std::vector<tessarin_core::controller::MentionSpec> mentions,
                                    const QVariantMap& reply_context, bool is_group,
                                    bool force_jingle, bool jingle_ibb);
  void note_muc_body_sent(const std::string& chat, std::int64_t accepted_at);
  void show_wait_policy_notice(const std::string& chat, const std::string& message);
  void emit_message_send_failed(const std::string& chat, const std::string& message,
                                const std::string& restore_text, bool review_devices);
  void request_slow_mode();
  // linkPreviewFetched with the preview shown, being fetched, or none.
  void emit_link_preview_state();
  // Applies a fetched preview when it is of the link being composed.
  void apply_link_preview(const tessarin_core::models::LinkPreviewFetchPayload& payload);
  // Writes the peer-to-peer test file and sends it; {"success": false, "message"} when the
  // file cannot be written.
  QVariantMap send_jingle_test_file(bool in_band);
  void apply_slow_mode(const std::string& chat, std::int64_t seconds, std::int64_t next_send);
  void request_draft_save(const std::string& text);
  void update_chat_draft_saved(const std::string& chat, const std::string& text);
  void mark_draft_loaded(const tessarin_app::commands::LoadDraftResult& result);

  // Mentions, occupants and known addresses.
  void update_mention_candidates(const tessarin_core::models::MentionCandidatesPayload& payload);
  // Merges the candidates into the store; the labels of the occupant candidates that were new.
  std::vector<std::string> add_mention_candidates(
      std::vector<tessarin_core::models::MentionCandidate> candidates);
  // The candidates of the messages and of the stored nicks merged at once, and the rows the new
  // nicks mention rendered again; the number of candidates offered.
  std::size_t merge_shown_candidates(const std::vector<tessarin_core::models::XmppMessage>& shown,
                                     const std::vector<std::string>& nicks);
  void rebuild_nick_highlighter();
  void refresh_room_occupants(const std::string& room);
  void update_room_occupants(const tessarin_core::models::RoomOccupants& answer);
  void refresh_blocks_for_mention_changes(const std::vector<std::string>& nicks,
                                          bool classification_changed);
  void update_known_jids(const tessarin_core::models::KnownJidsPayload& payload);
  void request_contact_status(bool refresh);
  void apply_contact_status(const tessarin_core::models::ContactStatusPayload& payload);
  void update_chat_encryption(const tessarin_core::models::ChatEncryptionUpdate& update);
  void update_presence(const tessarin_core::models::PresenceUpdate& presence);
  // Asks through the model actor; answered() applies the reply.
  template <class M>
  void ask(M query) {
    if (actor_) actor_->do_send(tessarin::gui::chat_view::LinkedQuery<M>{std::move(query)});
  }
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RequestKnownJids>,
                tessarin_core::models::KnownJidsPayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RequestContactStatus>,
                tessarin_core::models::ContactStatusPayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RequestChatDraft>,
                tessarin_app::commands::LoadDraftResult reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RequestChatEncryptionInfo>,
                tessarin_core::models::EncryptionInfo reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::EditTextMessageRequested>,
                tessarin_core::models::EditTextMessagePayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RetractMessageRequested>,
                tessarin_core::models::RetractMessagePayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::ModerateMessageRequested>,
                tessarin_core::models::RetractMessagePayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RequestMessageDetails>,
                tessarin_app::commands::MessageDetailsResult reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::DownloadMediaRequested>,
                tessarin_core::models::DownloadMediaPayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::FetchLinkPreviewRequested>,
                tessarin_core::models::LinkPreviewFetchPayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RequestMentionCandidates>,
                tessarin_core::models::MentionCandidatesPayload reply);
  void answered(std::type_identity<tessarin::gui::chat_view::messages::RequestRoomOccupants>,
                tessarin_core::models::RoomOccupants reply);

  // Message actions.
  // The id a reaction to the row names: in a room its stanza id, then its origin id, then its id.
  static QString target_reaction_id(const MessageListItem& row, bool is_group);
  // The file URL of the message's attachment when it is already in the download cache.
  std::optional<std::string> cached_media_path(const tessarin_core::models::XmppMessage& message);
  // What to fetch without asking: images, voice, audio and contact cards on a network that
  // allows it.
  std::optional<tessarin_core::models::MediaDownloadSource> automatic_download_source(
      const tessarin_core::models::XmppMessage& message);
  void request_media_downloads(std::vector<tessarin_core::models::MediaDownloadSource> sources);

 signals:
  void fileTransferChanged();
  void chatChanged();
  void chatStatusChanged();
  void serverHistoryLoadingChanged();
  void loadingChanged();
  void mentionCandidatesChanged();
  void roomOccupantsChanged();
  void hasMoreChanged();
  void hasNewerChanged();
  void lastMessageIdChanged();
  void lastOutgoingMessageIdChanged();
  void slowModeChanged();
  void messageUpdated(const QVariantList& payload);
  void messagesLoaded(const QVariantMap& payload);
  void jumpTargetMissing(const QString& messageId);
  void jumpTargetLoaded(const QString& messageId);
  void chatDraftLoaded(const QVariantMap& payload);
  void messageDetailsLoaded(const MessageListItem& payload);
  void chatDraftUpdate(const QVariantList& payload);
  void chatEncryptionInfoLoaded(const QVariantMap& payload);
  void omemo2OptOutRequested(const QString& reason);
  void messagesMarkedRead(const QVariantMap& payload);
  void editTextMessageFinished(const QVariantMap& payload);
  void retractTextMessageFinished(const QVariantMap& payload);
  void moderateMessageFinished(const QVariantMap& payload);
  void moderatorPermissionLoaded(bool canModerate);
  void mediaDownloadFinished(const QVariantMap& payload);
  void linkPreviewFetched(const QVariantMap& payload);
  void messageSendResult(const QVariantList& payload);
  void chatInfoUpdate(const QVariantMap& payload);
  void mucReconnectFailed(const QString& message);
  void messagesChanged();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  // The renderer's view of the room for one rendering.
  QVariant render_blocks(const std::string& text, const tessarin_core::models::MentionData& data);
  // Renders the text of every row that `affected` picks again, one change notification each.
  void rerender_rows(const tessarin_core::format::MessageRenderer& renderer,
                     const std::function<bool(const MessageListItem&)>& affected);
  // Index of the first row that the id names; none when no row does or the id is empty.
  std::optional<std::size_t> first_row_matching(const std::string& message_id) const;
  void set_flag(bool& field, bool value, void (TessarinChatView::*signal)());

  QVariantMap file_transfer_;
  QString chat_;
  QString chat_status_;
  bool server_history_loading_ = false;
  bool loading_ = false;
  QVariant mention_candidates_;
  QVariant room_occupants_variant_;
  bool has_more_ = false;
  bool has_newer_ = false;
  QString last_message_id_;
  QString last_outgoing_message_id_;
  int slow_mode_seconds_ = 0;
  double slow_mode_next_send_ = 0.0;
  std::unique_ptr<tessarin::gui::message_list::MessageListModel> list_;

  std::optional<rt::Addr<ModelActor>> actor_;
  tessarin::gui::chat_view::CommandLinks links_;

  std::int64_t last_message_ts_ = 0;
  std::int64_t last_outgoing_ts_ = 0;
  std::uint64_t history_generation_ = 0;
  bool initial_page_loaded_ = false;
  std::optional<std::optional<std::string>> pending_window_target_;
  std::set<std::string> requested_reply_ids_;
  std::optional<tessarin_core::models::LinkMetadata> pending_link_preview_;
  std::string link_preview_url_;
  bool link_preview_loading_ = false;
  std::map<std::string, std::int64_t> wait_notice_times_;
  std::string saved_draft_;
  std::optional<std::string> pending_draft_;
  bool draft_save_in_flight_ = false;
  std::vector<tessarin_core::models::MentionCandidate> candidate_store_;
  // The last accepted occupants; its identities are the room's occupant identities, which
  // history rows may replace on their own.
  tessarin_core::models::RoomOccupants room_occupants_;
  tessarin_core::format::NickHighlighter nick_highlighter_;
  std::vector<xmpp::BareJid> known_addresses_;
};

namespace tessarin::gui::chat_view {

using ::TessarinChatView;

// The model actor's handlers of the view's own messages and of bus events.
class ChatViewHandlers {
 public:
  using Actor = TessarinChatView::ModelActor;
  using Context = Actor::Context;

  static void handle(Actor& actor, tessarin_proto::events::EventReceived message, Context& ctx);
  static rt::Task<void> handle(Actor& actor, RequestMessages message, Context& ctx);
  static void handle(Actor& actor, FinishHistoryRequest message, Context& ctx);
  static rt::Task<void> handle(Actor& actor, RequestHistoryRows message, Context& ctx);
  static rt::Task<void> handle(Actor& actor, RequestReplyContextBody message, Context& ctx);
  static rt::Task<void> handle(Actor& actor, CheckSlowMode message, Context& ctx);
  static rt::Task<void> handle(Actor& actor, messages::SaveChatDraft message, Context& ctx);
  static void handle(Actor& actor, messages::ResendMessageRequested message, Context& ctx);
  static rt::Task<void> handle(Actor& actor, CheckModeratorPermission message, Context& ctx);

  template <class M>
  static rt::Task<void> handle(Actor& actor, LinkedQuery<M> message, Context& ctx) {
    auto to = link_of<M>(actor, ctx);
    if (!to) co_return;
    auto asking = to->send(std::move(message.query));
    auto reply = co_await std::move(asking);
    if (!reply) {
      log_not_answered(tessarin::actor::message_name<M>(), reply.error());
      co_return;
    }
    actor.with_model(ctx, [&](TessarinChatView& view) {
      view.answered(std::type_identity<M>{}, std::move(*reply));
    });
  }

  // The view's recipient of M; none without one or when the view is gone.
  template <class M>
  static std::optional<rt::Recipient<M>> link_of(Actor& actor, Context& ctx) {
    std::optional<rt::Recipient<M>> to;
    actor.with_model(ctx, [&](TessarinChatView& view) { to = view.link<M>(); });
    return to;
  }

 private:
  static void log_not_answered(std::string_view query, const base::Error& error);
};

}  // namespace tessarin::gui::chat_view
