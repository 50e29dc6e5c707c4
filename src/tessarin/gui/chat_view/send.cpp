// The composing side of the chat view: the send invokables and the one path they share, the
// fallback bodies of shared contacts and places, slow mode and the send-failure signal.

#include <algorithm>
#include <cstdio>

#include "tessarin/gui/chat_view.hpp"
#include "tessarin_core/qvariant.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/geoloc.hpp"

namespace chat_view = tessarin::gui::chat_view;
namespace models = tessarin_core::models;
namespace controller = tessarin_core::controller;
using Content = controller::OutgoingMessageContent;

namespace tessarin::gui::chat_view {

// Turns what the user composes into commands and reports outcomes through signals. Each send
// invokable wraps its arguments in one Content alternative and hands it to send_outgoing_message,
// which adds a local id, the reply, the mentions and the link preview. The returned maps are empty
// whether or not anything was sent, so callers have to listen for signals such as
// messageSendResult and chatDraftLoaded. Draft saving keeps one save in flight and parks newer
// text in pending_draft_ until update_chat_draft_saved runs. Slow mode updates name their chat and
// are dropped when it is not the open one.
std::atomic<std::uint64_t> NEXT_TEMP_ID_SEQUENCE{0};

namespace {

// Works on UTF-8 bytes, not characters, so "Zoë B" becomes "Zo%C3%AB%20B". The loop variable is
// unsigned because a negative char would be widened to an int that prints as more than two hex
// digits.
std::string percent_encode_name(const std::string& text) {
  std::string out;
  for (unsigned char byte : text) {
    // These are the unreserved characters of RFC 3986. Everything else is escaped, so a ';' or '='
    // inside a name cannot be read as the start of another URI parameter.
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~';
    if (plain) {
      out.push_back(static_cast<char>(byte));
    } else {
      // Room for '%', two hex digits and the terminating zero.
      char triplet[4];
      std::snprintf(triplet, sizeof triplet, "%%%02X", byte);
      out += triplet;
    }
  }
  return out;
}

}  // namespace

std::string next_local_temp_id() {
  // fetch_add returns the value before the increment, so two calls within one millisecond, even on
  // different threads, still get different ids. The counter starts at 0 again in each process, and
  // there the timestamp keeps new ids apart from earlier ones.
  const std::uint64_t sequence = NEXT_TEMP_ID_SEQUENCE.fetch_add(1);
  return "local-" + std::to_string(tessarin_core::time::now_unix_millis()) + "-" +
         std::to_string(sequence);
}

// For "bob@x", the name "Bob B" and the caption "Hi" the lines are "Hi", "Contact: Bob B (bob@x)"
// and "xmpp:bob@x?roster;name=Bob%20B". Without a name the address stands in for it and the URI
// has no name parameter; without a caption the text starts at "Contact:".
std::string roster_share_fallback_text(const std::string& jid, const std::string& name,
                                       const std::string& caption) {
  const std::string uri = name.empty()
                              ? "xmpp:" + jid + "?roster"
                              : "xmpp:" + jid + "?roster;name=" + percent_encode_name(name);
  std::string text;
  if (!caption.empty()) text = caption + "\n";
  text += "Contact: " + (name.empty() ? jid : name) + " (" + jid + ")\n" + uri;
  return text;
}

// The URI comes first here and the caption after it, the other way round from the roster share. An
// empty caption adds no trailing newline.
std::string location_fallback_text(const std::string& caption, double latitude, double longitude) {
  std::string uri = tessarin_proto::geoloc::geo_uri(latitude, longitude);
  return caption.empty() ? uri : uri + "\n" + caption;
}

}  // namespace tessarin::gui::chat_view

// ---- the one send path ----

QVariantMap TessarinChatView::send_outgoing_message(Content content,
                                                    std::vector<controller::MentionSpec> mentions,
                                                    const QVariantMap& reply_context, bool is_group,
                                                    bool force_jingle, bool jingle_ibb) {
  const auto id = chat_id();
  // Returns before any state is touched, so a pending link preview survives a send that could not
  // start.
  if (closing() || !command_actor() || !id) return {};
  std::optional<models::LinkMetadata> link_metadata;
  // Only a text message takes the pending preview with it. The check has to come before content is
  // moved into the command below.
  if (std::holds_alternative<Content::Text>(content.value)) {
    link_metadata = std::move(pending_link_preview_);
    // A moved-from optional still counts as holding a value; without the reset the next text
    // message would carry hollowed-out metadata.
    pending_link_preview_.reset();
  }
  link_preview_loading_ = false;
  link_preview_url_.clear();
  if (has_newer_) request_history_rows({chat_view::HistoryRowsRequest::Window{}});

  auto local_id = controller::LocalMessageId::from_string(chat_view::next_local_temp_id());
  // Generated ids start with "local-" and so cannot be empty. The throw guards that invariant of
  // next_local_temp_id and is not a reaction to user input.
  if (!local_id) throw std::logic_error("generated local temp ids must be non-empty");

  controller::SendMessageCommand command{
      .chat_id = *id,
      .local_id = std::move(*local_id),
      .content = std::move(content),
      .reply = tessarin_core::qvariant::reply_context_from_map(reply_context),
      .link_metadata = std::move(link_metadata),
      .mentions = std::move(mentions),
      .is_group = is_group,
  };
  send_command(chat_view::messages::SendMessageRequested{
      .command = std::move(command), .force_jingle = force_jingle, .jingle_ibb = jingle_ibb});
  // Announces the preview fields cleared above, once the command has been handed over. The early
  // return changes none of them and therefore emits nothing.
  emit_link_preview_state();
  return {};
}

// ---- the send invokables ----

QVariantMap TessarinChatView::sendTextMessage(const QString& text, const QStringList& mentions,
                                              const QVariantMap& reply_context, bool is_group) {
  std::vector<controller::MentionSpec> specs;
  for (const QString& token : mentions) {
    // Empty tokens and tokens that parse_token rejects are dropped without a word; the message
    // still goes out with the mentions that did parse.
    if (token.isEmpty()) continue;
    if (auto spec = controller::MentionSpec::parse_token(token.toStdString())) {
      specs.push_back(std::move(*spec));
    }
  }
  // The two trailing flags are force_jingle and jingle_ibb. Each send in this file passes false
  // for the second, while the first is left to the caller for images, videos, documents and audio.
  return send_outgoing_message({Content::Text{.text = text.toStdString()}}, std::move(specs),
                               reply_context, is_group, false, false);
}

namespace {

// Fits the alternatives that have msg_type, file_path and caption. The type argument is not
// derived from Kind, so each caller must pass the MessageType that belongs to the alternative it
// names.
template <class Kind>
Content captioned_file(tessarin_core::enums::MessageType type, const QString& file_path,
                       const QString& caption) {
  Kind kind;
  kind.msg_type = type;
  kind.file_path = file_path.toStdString();
  kind.caption = caption.toStdString();
  return Content{std::move(kind)};
}

}  // namespace

// A caption brings no mentions with it: the mention list is empty in every send but
// sendTextMessage. The path is passed on as given, without a check here that the file exists.
QVariantMap TessarinChatView::sendImageMessage(const QString& file_path, const QString& caption,
                                               const QVariantMap& reply_context, bool is_group,
                                               bool force_jingle) {
  return send_outgoing_message(
      captioned_file<Content::Image>(tessarin_core::enums::MessageType::Image, file_path, caption),
      {}, reply_context, is_group, force_jingle, false);
}

QVariantMap TessarinChatView::sendVideoMessage(const QString& file_path, const QString& caption,
                                               const QVariantMap& reply_context, bool is_group,
                                               bool force_jingle) {
  return send_outgoing_message(
      captioned_file<Content::Video>(tessarin_core::enums::MessageType::Video, file_path, caption),
      {}, reply_context, is_group, force_jingle, false);
}

QVariantMap TessarinChatView::sendDocumentMessage(const QString& file_path, const QString& caption,
                                                  const QVariantMap& reply_context, bool is_group,
                                                  bool force_jingle) {
  return send_outgoing_message(captioned_file<Content::Document>(
                                   tessarin_core::enums::MessageType::Document, file_path, caption),
                               {}, reply_context, is_group, force_jingle, false);
}

// Audio carries a duration in place of a caption, so it is built directly and not through
// captioned_file. The seconds are the caller's figure and are not measured from the file.
QVariantMap TessarinChatView::sendAudioMessage(const QString& file_path, int total_seconds,
                                               const QVariantMap& reply_context, bool is_group,
                                               bool force_jingle) {
  return send_outgoing_message(
      {Content::Audio{.file_path = file_path.toStdString(), .duration_seconds = total_seconds}}, {},
      reply_context, is_group, force_jingle, false);
}

QVariantMap TessarinChatView::sendStickerMessage(const QString& file_path,
                                                 const QVariantMap& reply_context, bool is_group) {
  return send_outgoing_message({Content::Sticker{.file_path = file_path.toStdString()}}, {},
                               reply_context, is_group, false, false);
}

// Sends a contact as a file with a caption. sendRosterContactMessage is the variant that shares an
// address without any file.
QVariantMap TessarinChatView::sendContactMessage(const QString& file_path, const QString& caption,
                                                 const QVariantMap& reply_context, bool is_group) {
  return send_outgoing_message(captioned_file<Content::Contact>(
                                   tessarin_core::enums::MessageType::Contact, file_path, caption),
                               {}, reply_context, is_group, false, false);
}

QVariantMap TessarinChatView::sendRosterContactMessage(const QString& jid, const QString& name,
                                                       const QString& caption,
                                                       const QVariantMap& reply_context,
                                                       bool is_group) {
  auto bare = models::parse_jid<xmpp::BareJid>(jid.toStdString());
  // An address that does not parse ends the call with nothing sent and no signal emitted from
  // here.
  if (!bare) return {};
  const std::string text =
      chat_view::roster_share_fallback_text(bare->str(), name.toStdString(), caption.toStdString());
  return send_outgoing_message({Content::RosterShare{.jid = *bare,
                                                     .name = name.toStdString(),
                                                     .caption = caption.toStdString(),
                                                     .text = text}},
                               {}, reply_context, is_group, false, false);
}

QVariantMap TessarinChatView::sendLocationMessage(double latitude, double longitude,
                                                  double accuracy, bool has_accuracy,
                                                  const QString& label, const QString& caption,
                                                  const QVariantMap& reply_context, bool is_group) {
  // The fallback text is the geo URI alone; label and caption travel in their own fields. A live
  // location differs, as its text includes the caption through location_fallback_text.
  Content::Location location{.latitude = latitude,
                             .longitude = longitude,
                             .label = label.toStdString(),
                             .caption = caption.toStdString(),
                             .text = tessarin_proto::geoloc::geo_uri(latitude, longitude)};
  // A plain double cannot say "unknown", hence the separate flag. When it is false the accuracy
  // argument is ignored and the field stays as it was initialised.
  if (has_accuracy) location.accuracy = accuracy;
  return send_outgoing_message({std::move(location)}, {}, reply_context, is_group, false, false);
}

// ---- slow mode and send failures ----

void TessarinChatView::request_slow_mode() {
  if (chat_.isEmpty() || !actor_) return;
  actor_->do_send(chat_view::CheckSlowMode{.chat = chat_.toStdString()});
}

void TessarinChatView::apply_slow_mode(const std::string& chat, std::int64_t seconds,
                                       std::int64_t next_send) {
  // An answer can arrive after the user has moved to another chat; applying it would show that
  // chat's limits on the wrong view.
  if (QString::fromStdString(chat) != chat_) return;
  // Both values are converted before the comparison so that they are compared in the types they
  // are stored in. An unchanged answer then emits no signal.
  const int as_int = static_cast<int>(seconds);
  const double as_double = static_cast<double>(next_send);
  if (slow_mode_seconds_ == as_int && slow_mode_next_send_ == as_double) return;
  slow_mode_seconds_ = as_int;
  slow_mode_next_send_ = as_double;
  emit slowModeChanged();
}

// Moves the next allowed send forward locally, without asking for the slow mode state again: a
// body accepted at 1000 under a 30 second limit sets it to 1030. A stored limit below 1 means slow
// mode is off and nothing changes.
void TessarinChatView::note_muc_body_sent(const std::string& chat, std::int64_t accepted_at) {
  if (QString::fromStdString(chat) != chat_ || slow_mode_seconds_ < 1) return;
  slow_mode_next_send_ = static_cast<double>(accepted_at + slow_mode_seconds_);
  emit slowModeChanged();
}

// Limits these notices to one per chat in 30 seconds, whatever their wording. After one at 100,
// calls at 110 and 129 are dropped and one at 130 is shown. A clock reading earlier than the
// recorded time also counts as too soon.
void TessarinChatView::show_wait_policy_notice(const std::string& chat,
                                               const std::string& message) {
  const std::int64_t now = tessarin_core::time::now_unix();
  auto shown = wait_notice_times_.find(chat);
  if (shown != wait_notice_times_.end() && (now < shown->second || now - shown->second < 30)) {
    return;
  }
  // Only notices that are shown are recorded, so suppressed ones do not prolong the wait.
  wait_notice_times_[chat] = now;
  emit_message_send_failed(chat, message, "", false);
}

void TessarinChatView::emit_message_send_failed(const std::string& chat, const std::string& message,
                                                const std::string& restore_text,
                                                bool review_devices) {
  QVariantMap map{{"chatId", QString::fromStdString(chat)},
                  {"success", false},
                  {"message", QString::fromStdString(message)},
                  {"reviewDevices", review_devices}};
  // The key is absent, not empty, when there is no text to give back to the composer.
  if (!restore_text.empty()) map.insert("restoreText", QString::fromStdString(restore_text));
  // The signal's argument is a list, so even a single result is wrapped in one.
  emit messageSendResult(QVariantList{map});
}

// ---- drafts ----

QVariantMap TessarinChatView::getChatDraft() {
  auto id = chat_id();
  // The draft does not come back as the return value: the reply reaches the answered overload
  // below, which emits chatDraftLoaded.
  if (!closing() && id) ask(chat_view::messages::RequestChatDraft{.chat_id = *id});
  return {};
}

QVariantMap TessarinChatView::setChatDraft(const QString& text) {
  if (!closing()) request_draft_save(text.toStdString());
  return {};
}

// Allows one save at a time. If "a" is being saved while "ab" and then "abc" come in,
// pending_draft_ ends up as "abc"; once "a" is confirmed, update_chat_draft_saved sends "abc" and
// "ab" is never written.
void TessarinChatView::request_draft_save(const std::string& text) {
  if (text == saved_draft_) {
    pending_draft_.reset();
    return;
  }
  // Stored before the checks below, so text that cannot go out now, for want of an actor, a chat
  // or a free slot, is kept for a later attempt.
  pending_draft_ = text;
  auto id = chat_id();
  if (draft_save_in_flight_ || !actor_ || !id) return;
  draft_save_in_flight_ = true;
  actor_->do_send(chat_view::messages::SaveChatDraft{.chat_id = *id, .text = text});
}

void TessarinChatView::update_chat_draft_saved(const std::string& chat, const std::string& text) {
  if (QString::fromStdString(chat) != chat_) return;
  // The flag must be cleared before request_draft_save is called again, or the follow-up save
  // would stop at its in-flight check.
  draft_save_in_flight_ = false;
  saved_draft_ = text;
  if (!pending_draft_) return;
  if (*pending_draft_ != saved_draft_) {
    // A copy, because request_draft_save takes a reference and resets or overwrites
    // pending_draft_; the argument must not point into that optional.
    const std::string next = *pending_draft_;
    request_draft_save(next);
  } else {
    pending_draft_.reset();
  }
}

void TessarinChatView::mark_draft_loaded(const tessarin_app::commands::LoadDraftResult& result) {
  // A chat without a draft gets the empty string as its baseline, so setting an empty text
  // afterwards causes no save.
  if (QString::fromStdString(result.chat_id) == chat_) saved_draft_ = result.text.value_or("");
  if (pending_draft_) {
    const std::string next = *pending_draft_;
    request_draft_save(next);
  }
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RequestChatDraft>,
                                tessarin_app::commands::LoadDraftResult reply) {
  // Carries the same four keys as to_map for LoadDraftResult. The chatId lets the receiver tell
  // which chat the text belongs to, since the signal is emitted without comparing it to the open
  // one.
  const QVariantMap map{{"success", true},
                        {"chatId", QString::fromStdString(reply.chat_id)},
                        {"text", QString::fromStdString(reply.text.value_or(""))},
                        {"message", QString()}};
  // Runs before the signal so that the baseline is already in place. A handler that puts the
  // loaded text into the editor and thereby calls setChatDraft then finds it equal to
  // saved_draft_, and nothing is written back.
  mark_draft_loaded(reply);
  emit chatDraftLoaded(map);
}

// ---- live location ----

QVariantMap TessarinChatView::startLiveLocation(double latitude, double longitude, double accuracy,
                                                bool has_accuracy, int duration_seconds,
                                                const QString& caption, bool is_group,
                                                bool simulated) {
  const std::string caption_text = caption.toStdString();
  // Computed once and used for both the share and the message, so the two cannot disagree on the
  // end: a start at 1000 for 900 seconds gives 1900 in both.
  const std::int64_t expires = tessarin_core::time::now_unix() + duration_seconds;
  // Links the announcing message to the share started below; both carry this id.
  const std::string session_id = tessarin_core::time::unique_id("live");
  if (auto id = chat_id()) {
    // Sent first, so the share exists before the message that announces it.
    send_command(chat_view::messages::StartLiveLocationRequested{.chat_id = *id,
                                                                 .session_id = session_id,
                                                                 .latitude = latitude,
                                                                 .longitude = longitude,
                                                                 .expires_ts = expires,
                                                                 .is_group = is_group,
                                                                 .simulated = simulated});
  }
  Content::LiveLocation live{
      .latitude = latitude,
      .longitude = longitude,
      .expires_at = expires,
      .caption = caption_text,
      .text = chat_view::location_fallback_text(caption_text, latitude, longitude),
      .session_id = session_id};
  if (has_accuracy) live.accuracy = accuracy;
  // A live location is sent without a reply context; the invokable has no parameter for one.
  return send_outgoing_message({std::move(live)}, {}, {}, is_group, false, false);
}

// The command carries the chat and the position but no session id, so its handler has to find the
// running share by chat. Nothing here checks that one is running.
void TessarinChatView::publishLiveLocation(double latitude, double longitude) {
  auto id = chat_id();
  if (closing() || !id) return;
  send_command(chat_view::messages::PublishLiveLocationRequested{
      .chat_id = *id, .latitude = latitude, .longitude = longitude});
}

void TessarinChatView::stopLiveLocation() {
  auto id = chat_id();
  if (!closing() && id)
    send_command(chat_view::messages::StopLiveLocationRequested{.chat_id = *id});
}
