// The chat view's live updates and history window: every bus event that concerns the open
// chat, the row patches, and the paging of older, newer and windowed rows.

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "base/log.hpp"
#include "tessarin/gui/chat_view.hpp"
#include "tessarin_core/media_cache.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/qvariant.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_proto/events.hpp"

namespace chat_view = tessarin::gui::chat_view;
namespace message_list = tessarin::gui::message_list;
namespace models = tessarin_core::models;
namespace events = tessarin_proto::events;
namespace enums = tessarin_core::enums;

namespace tessarin::gui::chat_view {
namespace {

// Bus events enter through on_bus_event, which picks one branch by type; a row is patched by
// copying it, changing the copy and handing it back to the list model. Pages of history pass
// through apply_history_rows, while the finish methods settle the flags. Three members tie this
// together: loading_ lets one history request run at a time, history_generation_ marks answers
// that have become stale, and has_newer_ says that the list ends before the newest message, so
// live rows must not be put on top. The front row is taken as the newest throughout.
QString view_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

// Gives a short text for a request: Window(Some("abc")) for a jump to message abc, Window(None)
// for the latest rows, Newer(25) for a page of 25.
std::string debug_form(const HistoryRowsRequest& request) {
  if (const auto* window = std::get_if<HistoryRowsRequest::Window>(&request.kind)) {
    return window->target ? "Window(Some(\"" + *window->target + "\"))" : "Window(None)";
  }
  return "Newer(" + std::to_string(std::get<HistoryRowsRequest::Newer>(request.kind).page_size) +
         ")";
}

}  // namespace tessarin::gui::chat_view

using chat_view::view_text;

// ---- rendering and lookup ----

QVariant TessarinChatView::render_blocks(const std::string& text, const models::MentionData& data) {
  // The blocks depend on the occupants, nicks and addresses known at this moment. When those
  // change, finished rows are not updated by themselves; the refresh methods render them again.
  tessarin_core::format::MessageRenderer renderer(room_occupants_, nick_highlighter_,
                                                  known_addresses_);
  return message_list::blocks_to_variant(renderer.render(text, data));
}

MessageListItem TessarinChatView::new_message_list_item(const models::XmppMessage& message) {
  return MessageListItem::from_message(
      message, render_blocks(message.text, models::MentionData::from(message)));
}

// Finds the row by any identity that message_identity_matches accepts, not by its id alone. The
// index holds only until the list next changes, so callers use it at once.
std::optional<std::size_t> TessarinChatView::first_row_matching(
    const std::string& message_id) const {
  if (message_id.empty()) return std::nullopt;
  const QString key = view_text(message_id);
  const auto& rows = list_->rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (message_list::message_identity_matches(rows[i], key)) return i;
  }
  return std::nullopt;
}

// ---- live messages ----

void TessarinChatView::note_last_message_id(const models::XmppMessage& message) {
  // A message without a positive time cannot be ordered against the others and leaves the stored
  // ids alone.
  if (view_text(message.chat_id.str()) != chat_ || message.timestamp_unix <= 0) return;
  const QString id = view_text(message.id);
  // Equal times count as newer, so of two messages in the same second the one handled last wins.
  // With 100 stored, a message from 90 out of an older page changes nothing, while another one at
  // 100 takes over.
  if (message.timestamp_unix >= last_message_ts_) {
    last_message_ts_ = message.timestamp_unix;
    if (last_message_id_ != id) {
      last_message_id_ = id;
      emit lastMessageIdChanged();
    }
  }
  // The newest outgoing message is tracked with its own time, because it may well be older than
  // the newest message of the chat. An incoming message never moves it.
  if (message.is_outgoing && message.timestamp_unix >= last_outgoing_ts_) {
    last_outgoing_ts_ = message.timestamp_unix;
    if (last_outgoing_message_id_ != id) {
      last_outgoing_message_id_ = id;
      emit lastOutgoingMessageIdChanged();
    }
  }
}

void TessarinChatView::update_message_row(const models::XmppMessage& message) {
  if (view_text(message.chat_id.str()) != chat_) return;
  const auto& rows = list_->rows();
  // With has_newer_ set, rows are missing between the front row and the present. If the front row
  // is at 100, an unknown message at 150 would seem to follow it directly and hide the gap, so it
  // is dropped; finish_history_rows fetches the tail once the gap is closed. A message that
  // already has a row is still updated.
  if (has_newer_ && !rows.empty() && message.timestamp_unix > rows.front().timestampUnix) {
    bool known = false;
    // A row may have been stored under a different id than the one the message now leads with, so
    // all four are tried before the message counts as unknown.
    for (const std::string* identity :
         {&message.id, &message.temp_id, &message.origin_id, &message.stanza_id}) {
      if (identity->empty()) continue;
      const QString key = view_text(*identity);
      known = std::any_of(rows.begin(), rows.end(), [&](const MessageListItem& row) {
        return message_list::message_identity_matches(row, key);
      });
      if (known) break;
    }
    if (!known) return;
  }
  // The sender's nick must be in the highlighter before the text is rendered below, otherwise the
  // first message of a new occupant would be rendered without it.
  merge_shown_candidates({message}, {});
  const std::optional<std::string> cached = cached_media_path(message);
  std::optional<models::MediaDownloadSource> download;
  // A cached file makes a download needless, so a source is looked for only without one.
  if (!cached) download = automatic_download_source(message);
  MessageListItem item = new_message_list_item(message);
  if (cached) {
    item.mediaPath = view_text(*cached);
    item.imageSource.clear();
  }
  fill_reply_preview_or_request(item);
  message_list::update_message_model(*list_, std::move(item));
  emit messageUpdated(QVariantList{tessarin_core::qvariant::to_map(message)});
  // The download is requested after the row is in the list, since update_message_media drops an
  // update for which it finds no row.
  if (download) request_media_downloads({std::move(*download)});
}

// Takes over the content of a changed message into its row, which is looked up by the exact row id
// and not by the other identities. Send status, receipts and reactions are left as they are,
// because other events carry them.
void TessarinChatView::patch_message_content(const models::XmppMessage& message) {
  if (view_text(message.chat_id.str()) != chat_ || message.id.empty()) return;
  const QString key = view_text(message.id);
  const auto& rows = list_->rows();
  auto found = std::find_if(rows.begin(), rows.end(),
                            [&](const MessageListItem& row) { return row.id == key; });
  if (found == rows.end()) return;
  MessageListItem row = *found;
  row.text = view_text(message.text);
  // Caption and edited mark are only ever set here: an update without a caption keeps the old one.
  // Text, language, translations and link data follow the message even when it has none.
  if (!message.caption.empty()) row.caption = view_text(message.caption);
  if (message.edited) row.edited = true;
  row.lang = view_text(message.lang);
  row.translations = message_list::translations_to_variant(message.translations);
  row.hasTranslations = !message.translations.empty();
  row.mention_data = models::MentionData::from(message);
  // The mention data must be assigned first, since the rendering reads the new value from the row.
  row.formattedBlocks = render_blocks(message.text, row.mention_data);
  const auto* meta = message.link_metadata ? &*message.link_metadata : nullptr;
  row.linkMetaAbout = meta ? view_text(meta->about) : QString();
  row.linkMetaTitle = meta ? view_text(meta->title) : QString();
  row.linkMetaDescription = meta ? view_text(meta->description) : QString();
  row.linkMetaThumbnail = meta && meta->image ? view_text(*meta->image) : QString();
  list_->replace_row(static_cast<std::size_t>(found - rows.begin()), std::move(row));
}

// Turns a row into an emptied placeholder, or takes it out of the list if moderated messages are
// hidden.
void TessarinChatView::patch_message_retracted(const models::XmppMessage& message) {
  if (view_text(message.chat_id.str()) != chat_ || message.id.empty()) return;
  const QString key = view_text(message.id);
  const auto& rows = list_->rows();
  auto found = std::find_if(rows.begin(), rows.end(),
                            [&](const MessageListItem& row) { return row.id == key; });
  if (found == rows.end()) return;
  const std::size_t index = static_cast<std::size_t>(found - rows.begin());
  // A non-empty retracted_by marks a moderated message, and apply_history_rows leaves such
  // messages out by the same test. A retraction without that name keeps its placeholder whatever
  // the setting.
  if (!message.retracted_by.empty() && !tessarin_core::settings::show_moderated_messages()) {
    list_->remove_row(index);
    return;
  }
  MessageListItem row = *found;
  row.text.clear();
  row.formattedBlocks = QVariant();
  row.mediaPath.clear();
  row.imageSource.clear();
  row.retracted = true;
  row.retractedBy = view_text(message.retracted_by);
  row.retractionReason = view_text(message.retraction_reason);
  // The row is taken out and put in again at the same index, so the list treats it as a new row
  // and not as a changed one.
  list_->remove_row(index);
  list_->insert_row(index, std::move(row));
}

void TessarinChatView::drop_attached_message(const std::string& chat,
                                             const std::string& message_id) {
  if (view_text(chat) != chat_ || message_id.empty()) return;
  const QString key = view_text(message_id);
  // The search runs from the back because a removal moves only the rows behind it. If rows 3 and 5
  // match, 5 goes first and 3 still has its index.
  for (std::size_t i = list_->rows().size(); i-- > 0;) {
    if (message_list::message_identity_matches(list_->rows()[i], key)) list_->remove_row(i);
  }
}

void TessarinChatView::update_message_media(const models::MessageMediaUpdate& update) {
  if (view_text(update.chat_id.str()) != chat_ || update.media_path.empty()) return;
  // An update for a message that is not loaded is dropped here; nothing is kept for a later page.
  auto index = first_row_matching(update.message_id);
  if (!index) return;
  MessageListItem row = list_->rows()[*index];
  row.mediaPath = view_text(update.media_path);
  row.imageSource.clear();
  // A missing or empty name keeps the one already shown.
  if (update.file_name && !update.file_name->empty()) row.fileName = view_text(*update.file_name);
  list_->replace_row(*index, std::move(row));
}

// Also serves delivery: on_bus_event passes SendStatus::None for a delivered message, which
// replaces whatever status the row had.
void TessarinChatView::patch_send_status(const std::string& chat, const std::string& message_id,
                                         enums::SendStatus status) {
  if (view_text(chat) != chat_) return;
  auto index = first_row_matching(message_id);
  if (!index) return;
  const int ordinal = static_cast<int>(enums::to_value(status));
  // A repeated status ends here, so the view is not told of a change that did not happen.
  if (list_->rows()[*index].sendStatus == ordinal) return;
  MessageListItem row = list_->rows()[*index];
  row.sendStatus = ordinal;
  list_->replace_row(*index, std::move(row));
}

void TessarinChatView::patch_message_reaction(const std::string& chat,
                                              const std::string& message_id,
                                              const std::string& reactions,
                                              const std::string& details, const std::string& own,
                                              bool has_reactions) {
  if (view_text(chat) != chat_) return;
  auto index = first_row_matching(message_id);
  if (!index) return;
  MessageListItem row = list_->rows()[*index];
  // The update carries the complete state of the reactions, so the old values are replaced and not
  // added to. Applying the same update twice gives the same row.
  row.reactions = view_text(reactions);
  row.reactionDetails = view_text(details);
  row.ourReaction = view_text(own);
  row.hasReactions = has_reactions;
  list_->replace_row(*index, std::move(row));
}

void TessarinChatView::patch_message_receipt(const std::string& chat, const std::string& message_id,
                                             enums::ReadReceipt receipt) {
  if (view_text(chat) != chat_) return;
  auto index = first_row_matching(message_id);
  if (!index) return;
  const int r = static_cast<int>(enums::to_value(receipt));
  MessageListItem row = list_->rows()[*index];
  // A receipt never goes backwards: with 2 in the row, a late 1 leaves 2, while with 1 in the row
  // a 2 takes over.
  const int receipt_now = std::max(row.readReceipt, r);
  // Any receipt other than 0 shows that the message got through, so it clears the send status even
  // if the receipt itself is too old to count.
  const int status_now = r != 0 ? 0 : row.sendStatus;
  if (receipt_now == row.readReceipt && status_now == row.sendStatus) return;
  row.readReceipt = receipt_now;
  row.sendStatus = status_now;
  list_->replace_row(*index, std::move(row));
}

// A position moves the marker, and no position means that sharing has ended. The last coordinates
// then stay in the row and only the stopped mark is set.
void TessarinChatView::patch_live_location(const std::string& chat, const std::string& session_id,
                                           std::optional<std::pair<double, double>> position) {
  if (view_text(chat) != chat_ || session_id.empty()) return;
  const QString key = view_text(session_id);
  const auto& rows = list_->rows();
  auto found = std::find_if(rows.begin(), rows.end(), [&](const MessageListItem& row) {
    return row.liveLocationSessionId == key;
  });
  if (found == rows.end()) return;
  MessageListItem row = *found;
  if (position) {
    row.locationLatitude = position->first;
    row.locationLongitude = position->second;
  } else {
    row.liveLocationStopped = true;
  }
  list_->replace_row(static_cast<std::size_t>(found - rows.begin()), std::move(row));
}

// Unlike the patches that stop at the first match, this one goes through the whole list and
// updates each row that carries the message. Metadata without an image clears the old thumbnail.
void TessarinChatView::patch_link_metadata(const std::string& chat, const std::string& message_id,
                                           const models::LinkMetadata& metadata) {
  if (view_text(chat) != chat_ || message_id.empty()) return;
  const QString key = view_text(message_id);
  for (std::size_t i = 0; i < list_->rows().size(); ++i) {
    if (!message_list::message_identity_matches(list_->rows()[i], key)) continue;
    MessageListItem row = list_->rows()[i];
    row.linkMetaAbout = view_text(metadata.about);
    row.linkMetaTitle = view_text(metadata.title);
    row.linkMetaDescription = view_text(metadata.description);
    row.linkMetaThumbnail = metadata.image ? view_text(*metadata.image) : QString();
    list_->replace_row(i, std::move(row));
  }
}

void TessarinChatView::update_sender_photo(const models::SenderPhotoUpdate& update) {
  // An update that names a room applies only while that room is open. One without a room is
  // applied to the shown rows whichever chat they belong to.
  if (update.muc_jid && view_text(*update.muc_jid) != chat_) return;
  models::SenderPhotoUpdate preferred{
      .jid = update.jid,
      .photo = tessarin_data::db::avatar_normalization::preferred_avatar_url(update.photo),
      .muc_jid = update.muc_jid};
  message_list::update_sender_photos(*list_, {preferred});
}

void TessarinChatView::update_chat_info(const models::XmppChat& chat) {
  if (view_text(chat.id.str()) != chat_) return;
  emit chatInfoUpdate(tessarin_core::qvariant::to_map(chat));
  request_slow_mode();
}

// The count is limited before it is narrowed to int: -3 becomes 0, and 3000000000 becomes
// 2147483647 instead of wrapping to a negative number.
void TessarinChatView::emit_unread_count_update(const std::string& chat, std::int64_t count) {
  if (view_text(chat) != chat_) return;
  const std::int64_t limited =
      std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::int32_t>::max());
  emit messagesMarkedRead(QVariantMap{
      {"success", true}, {"chatId", view_text(chat)}, {"unreadCount", static_cast<int>(limited)}});
}

// The presence itself is not shown from the event; it only causes the contact's status to be
// requested again.
void TessarinChatView::update_presence(const models::PresenceUpdate& presence) {
  if (view_text(presence.jid) == chat_) request_contact_status(false);
}

void TessarinChatView::update_chat_encryption(const models::ChatEncryptionUpdate& update) {
  if (view_text(update.chat_id) != chat_) return;
  QVariantMap map = tessarin_core::qvariant::to_map(update);
  map.insert("success", true);
  emit chatEncryptionInfoLoaded(map);
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RequestKnownJids>,
                                models::KnownJidsPayload reply) {
  update_known_jids(reply);
}

// ---- the bus ----

void TessarinChatView::on_bus_event(const events::AppEvent& event) {
  // An event holds one type, so the first matching branch handles it, and a type that is not named
  // below has no effect. Some payloads carry the chat as plain text, which is compared with this
  // copy.
  const std::string chat = chat_.toStdString();
  if (event.holds<events::ResumedFromSuspend>()) {
    refresh_open_chat_tail();
  } else if (const auto* received = event.get_if<events::MessageReceived>()) {
    // A message from the archive is not news: it must neither move the last message ids nor enter
    // the list as a live row.
    if (received->message.is_from_archive) return;
    note_last_message_id(received->message);
    update_message_row(received->message);
  } else if (const auto* notified = event.get_if<events::NotificationMessage>()) {
    if (notified->message.is_from_archive) return;
    note_last_message_id(notified->message);
    update_message_row(notified->message);
  } else if (const auto* link = event.get_if<events::LinkMetadataReceived>()) {
    patch_link_metadata(link->chat_id, link->message_id, link->metadata);
  } else if (const auto* history = event.get_if<events::MessageHistoryReceived>()) {
    // The event may contain messages of other chats; apply_history_rows filters them out, so no
    // test is needed here.
    apply_history_rows({history->messages, history->mention_nicks, history->mention_identities},
                       chat_view::HistoryRowsApply::Merge);
  } else if (const auto* fetch = event.get_if<events::MessageHistoryServerFetchStarted>()) {
    start_server_history_loading(fetch->chat_id);
  } else if (const auto* queued = event.get_if<events::LocalMessageQueued>()) {
    note_last_message_id(queued->message);
    update_message_row(queued->message);
  } else if (const auto* transfer = event.get_if<events::FileTransferUpdated>()) {
    if (transfer->chat_id != chat) return;
    // A completed transfer needs no controls any more, so the map is emptied.
    if (transfer->phase == "completed") {
      file_transfer_ = QVariantMap();
    } else {
      // The map is built from scratch for each event, so no field of an earlier phase, such as an
      // old error, stays behind. The byte counts go out as double, which holds whole numbers
      // exactly up to 2^53.
      file_transfer_ = QVariantMap{
          {"id", view_text(transfer->id)},
          {"chatId", view_text(transfer->chat_id)},
          {"filename", view_text(transfer->filename)},
          {"mediaType", view_text(transfer->media_type)},
          {"incoming", transfer->incoming},
          {"phase", view_text(transfer->phase)},
          {"transferred", static_cast<double>(transfer->transferred)},
          {"total", static_cast<double>(transfer->total)},
          {"transport", view_text(transfer->transport)},
          {"localPath", view_text(transfer->local_path)},
          {"error", view_text(transfer->error)},
      };
    }
    emit fileTransferChanged();
  } else if (const auto* content = event.get_if<events::MessageContentUpdated>()) {
    patch_message_content(content->message);
  } else if (const auto* attached = event.get_if<events::MessageAttached>()) {
    drop_attached_message(attached->chat_id, attached->message_id);
  } else if (const auto* status = event.get_if<events::MessageSendStatusUpdated>()) {
    patch_send_status(status->chat_id, status->message_id, status->status);
  } else if (const auto* body = event.get_if<events::MucBodySent>()) {
    note_muc_body_sent(body->room_jid, body->sent_at);
  } else if (const auto* wait = event.get_if<events::MucWaitPolicyNotice>()) {
    show_wait_policy_notice(wait->room_jid, wait->message);
  } else if (const auto* retracted = event.get_if<events::MessageRetracted>()) {
    patch_message_retracted(retracted->message);
  } else if (const auto* media = event.get_if<events::MessageMediaUpdated>()) {
    update_message_media(media->update);
  } else if (const auto* reaction = event.get_if<events::MessageReactionUpdated>()) {
    const auto& u = reaction->update;
    patch_message_reaction(u.chat_id.str(), u.message_id, u.reactions, u.reaction_details,
                           u.our_reaction, u.has_reactions);
  } else if (const auto* receipt = event.get_if<events::MessageReceiptUpdated>()) {
    const auto& u = receipt->update;
    patch_message_receipt(u.chat_id.str(), u.message_id, u.read_receipt);
  } else if (const auto* live = event.get_if<events::LiveLocationUpdated>()) {
    std::optional<std::pair<double, double>> position;
    if (live->position) position = std::pair{live->position->latitude, live->position->longitude};
    patch_live_location(live->chat_id, live->session_id, position);
  } else if (const auto* mode = event.get_if<events::ChatEncryptionModeChanged>()) {
    if (mode->info.chat_id.str() == chat) {
      emit chatEncryptionInfoLoaded(tessarin_core::qvariant::to_map(mode->info));
    }
  } else if (const auto* opt_out = event.get_if<events::Omemo2OptOut>()) {
    if (opt_out->contact_jid == chat) emit omemo2OptOutRequested(view_text(opt_out->reason));
  } else if (const auto* delivered = event.get_if<events::OutgoingMessageDelivered>()) {
    patch_send_status(delivered->chat_id, delivered->message_id, enums::SendStatus::None);
  } else if (const auto* unread = event.get_if<events::ChatUnreadCountUpdated>()) {
    emit_unread_count_update(unread->chat_id, unread->unread_count);
  } else if (const auto* updated = event.get_if<events::ChatUpdated>()) {
    update_chat_info(updated->chat);
  } else if (const auto* failed = event.get_if<events::MucJoinFailed>()) {
    if (failed->chat_id == chat) emit mucReconnectFailed(view_text(failed->message));
  } else if (const auto* normalized = event.get_if<events::AvatarNormalized>()) {
    // The avatar is matched by its old address in the rows, not by chat, so this branch has no
    // chat test.
    message_list::replace_sender_photo_url(*list_, view_text(normalized->original_url),
                                           view_text(normalized->normalized_url));
  } else if (const auto* photo = event.get_if<events::SenderPhotoUpdated>()) {
    update_sender_photo(photo->update);
  } else if (const auto* trust = event.get_if<events::OmemoTrustChanged>()) {
    if (trust->chat_id == chat) getChatEncryptionInfo();
  } else if (event.holds<events::OmemoTrustModeChanged>()) {
    // This event is not tied to one chat, so the information is loaded again for whichever chat is
    // open.
    getChatEncryptionInfo();
  } else if (const auto* occupants = event.get_if<events::MucOccupantsChanged>()) {
    refresh_room_occupants(occupants->chat_id);
  } else if (const auto* presence = event.get_if<events::PresenceUpdated>()) {
    update_presence(presence->update);
  } else if (const auto* encryption = event.get_if<events::ChatEncryptionChanged>()) {
    update_chat_encryption(encryption->update);
  } else if (const auto* send_failed = event.get_if<events::MessageSendFailed>()) {
    emit_message_send_failed(send_failed->chat_id, send_failed->message, send_failed->restore_text,
                             send_failed->review_devices);
  }
}

// ---- history ----

QVariantMap TessarinChatView::loadHistory(int page_size) {
  // Asks for the first page or, once that is loaded, for the next older one. The rows do not come
  // back from this call, whose map is empty in every case; finish_history_request ends the
  // request.
  const auto id = chat_id();
  if (closing() || !actor_ || !id) {
    emit messagesLoaded(QVariantMap());
    return {};
  }
  // Unlike the other early exits this one emits nothing, because messagesLoaded follows when the
  // running request finishes.
  if (loading_) return {};
  // There is nothing older to fetch. The signal still goes out, so whoever waits for the end of
  // the call is told.
  if (initial_page_loaded_ && !has_more_) {
    emit messagesLoaded(QVariantMap());
    return {};
  }
  // The flag is set before the signal, so a handler that calls loadHistory again is stopped by the
  // check above and no second request starts.
  loading_ = true;
  emit loadingChanged();
  // The generation travels with the request and is compared when it finishes. Pages have at least
  // 25 rows: 10 asks for 25, 60 stays 60.
  actor_->do_send(chat_view::RequestMessages{.history_generation = history_generation_,
                                             .chat = *id,
                                             .page_size = std::max(page_size, 25),
                                             .kind = initial_page_loaded_
                                                         ? chat_view::HistoryLoadKind::Older
                                                         : chat_view::HistoryLoadKind::Initial});
  return {};
}

void TessarinChatView::finish_history_request(const chat_view::FinishHistoryRequest& finished) {
  // An answer for another chat or an older generation must not touch the flags, since they
  // describe the current state of the list.
  if (view_text(finished.chat) != chat_ || finished.generation != history_generation_) return;
  base::log::debug(chat_view::kChatViewTarget,
                   "history page loaded chat={} kind={} received={} exhausted={}", finished.chat,
                   chat_view::messages::debug_name(finished.kind), finished.received,
                   finished.exhausted);
  set_flag(loading_, false, &TessarinChatView::loadingChanged);
  if (finished.kind == chat_view::HistoryLoadKind::Initial) initial_page_loaded_ = true;
  set_flag(has_more_, !finished.exhausted, &TessarinChatView::hasMoreChanged);
  set_flag(server_history_loading_, false, &TessarinChatView::serverHistoryLoadingChanged);
  emit messagesLoaded(QVariantMap());
  // The target is an optional within an optional: the outer one says that a window request is
  // waiting, the inner one whether it names a message or means the latest rows.
  if (pending_window_target_) {
    auto target = std::move(*pending_window_target_);
    // The slot is emptied before the request is made, and loading_ is already false by now; were
    // it still true, request_history_rows would just store the target again.
    pending_window_target_.reset();
    request_history_rows({chat_view::HistoryRowsRequest::Window{std::move(target)}});
  }
}

// Starts a request for a window or for newer rows, or sets it aside while another history request
// runs.
void TessarinChatView::request_history_rows(chat_view::HistoryRowsRequest request) {
  const auto id = chat_id();
  if (closing() || !actor_ || !id) return;
  const auto* window = std::get_if<chat_view::HistoryRowsRequest::Window>(&request.kind);
  if (loading_) {
    // Just one window can wait, and a later one replaces it: after jumps to A and then B during a
    // load, only B is fetched. A request for newer rows is dropped instead of kept.
    if (window) pending_window_target_ = window->target;
    return;
  }
  // A window starts a new list, so answers requested for the old one must no longer match. A
  // request for newer rows extends the list at hand and keeps its generation.
  if (window) ++history_generation_;
  loading_ = true;
  emit loadingChanged();
  actor_->do_send(chat_view::RequestHistoryRows{
      .generation = history_generation_, .chat = *id, .request = std::move(request)});
}

void TessarinChatView::finish_history_rows(std::uint64_t generation,
                                           const chat_view::HistoryRowsRequest& request,
                                           std::optional<chat_view::messages::HistoryRows> rows) {
  if (generation != history_generation_) return;
  set_flag(loading_, false, &TessarinChatView::loadingChanged);
  // Remembered before the flag changes, because the end of this method must know whether the gap
  // was closed by this very answer.
  const bool had_newer = has_newer_;
  // Without rows the list and both paging flags stay as they were; only the loading state ends, so
  // the request can be made again.
  if (rows) {
    const bool reached = rows->reached_latest;
    if (std::holds_alternative<chat_view::HistoryRowsRequest::Newer>(request.kind)) {
      apply_history_rows({std::move(rows->messages), {}, std::nullopt},
                         chat_view::HistoryRowsApply::AppendNewer);
      // The flag is changed after the rows are in place, so the list reaches the newest message by
      // the time the signal says so.
      set_flag(has_newer_, !reached, &TessarinChatView::hasNewerChanged);
    } else {
      const auto& target = std::get<chat_view::HistoryRowsRequest::Window>(request.kind).target;
      // An empty answer to a jump means that the target was not found. The current rows are kept
      // and has_newer_ is left alone, so the reader stays where they were.
      if (target && rows->messages.empty()) {
        emit jumpTargetMissing(view_text(*target));
      } else {
        apply_history_rows({std::move(rows->messages), {}, std::nullopt},
                           chat_view::HistoryRowsApply::Replace);
        // Set here as well, because apply_history_rows returns early when no message is left to
        // show. The next loadHistory then asks for older rows and not for a first page.
        initial_page_loaded_ = true;
        // Whether older rows exist before the window is not known yet. They are assumed to, until
        // an older page comes back as exhausted.
        set_flag(has_more_, true, &TessarinChatView::hasMoreChanged);
        set_flag(has_newer_, !reached, &TessarinChatView::hasNewerChanged);
        if (target) emit jumpTargetLoaded(view_text(*target));
      }
    }
  }
  // While the gap was open, update_message_row dropped new live messages. Now that the list
  // reaches the end again, the tail after the front row is fetched to bring them in.
  if (had_newer && !has_newer_) refresh_open_chat_tail();
  emit messagesLoaded(QVariantMap());
  if (pending_window_target_) {
    auto target = std::move(*pending_window_target_);
    pending_window_target_.reset();
    request_history_rows({chat_view::HistoryRowsRequest::Window{std::move(target)}});
  }
}

void TessarinChatView::jumpToMessage(const QString& message_id) {
  QPointer<TessarinChatView> self(this);
  // The id is copied now, because the reference may no longer be valid when the queued step runs.
  std::string target = message_id.toStdString();
  // Served on a later turn of the event loop, so a call from a signal handler never runs
  // inside the step that emitted it.
  QMetaObject::invokeMethod(
      this,
      [self, target = std::move(target)]() mutable {
        if (self) self->request_history_rows({chat_view::HistoryRowsRequest::Window{target}});
      },
      Qt::QueuedConnection);
}

void TessarinChatView::loadLatestMessages() {
  QPointer<TessarinChatView> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        // A window without a target stands for the latest rows, so this is the way back from an
        // old part of the history.
        if (self) self->request_history_rows({chat_view::HistoryRowsRequest::Window{}});
      },
      Qt::QueuedConnection);
}

void TessarinChatView::loadNewerHistory(int page_size) {
  QPointer<TessarinChatView> self(this);
  const std::int32_t size = std::max(page_size, 25);
  QMetaObject::invokeMethod(
      this,
      [self, size] {
        // The flag is read when the queued step runs, not when the call was made, since an answer
        // in between may already have reached the newest message.
        if (self && self->has_newer_) {
          self->request_history_rows({chat_view::HistoryRowsRequest::Newer{size}});
        }
      },
      Qt::QueuedConnection);
}

// Compares the row's id, origin id and stanza id, and gives -1 if no loaded row has the wanted
// one. The index is a snapshot that the next insertion or removal can make wrong.
int TessarinChatView::loadedMessageIndex(const QString& message_id) {
  if (message_id.isEmpty()) return -1;
  const auto& rows = list_->rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.id == message_id || (!row.originId.isEmpty() && row.originId == message_id) ||
        (!row.stanzaId.isEmpty() && row.stanzaId == message_id)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Brings a page into the list: it filters the messages, takes over identities and nicks, matches
// the messages with existing rows, reuses or renders their blocks and hands the items to the
// model. The order matters, since rendering depends on the identities and nicks and matching
// depends on the rows as they are after the nick refresh.
void TessarinChatView::apply_history_rows(chat_view::HistoryPage page,
                                          chat_view::HistoryRowsApply mode) {
  const auto started = std::chrono::steady_clock::now();
  const std::string chat = chat_.toStdString();
  const bool show_moderated = tessarin_core::settings::show_moderated_messages();
  std::vector<models::XmppMessage> kept;
  for (auto& message : page.messages) {
    if (message.chat_id.str() != chat) continue;
    if (!show_moderated && !message.retracted_by.empty()) continue;
    kept.push_back(std::move(message));
  }
  // With nothing left to show, the method ends before any flag is touched. The finish methods
  // therefore settle the loading state themselves.
  if (kept.empty()) return;

  bool identities_changed = false;
  if (page.identities) {
    // The comparison must come before the move, which overwrites the old identities. A page
    // without identities, as in the paging requests, leaves the known ones in force.
    identities_changed = *page.identities != room_occupants_.identities;
    room_occupants_.identities = std::move(*page.identities);
  }

  // Runs before the index and the rendering: it can extend the highlighter and it can replace rows
  // whose text names a new nick.
  const std::size_t candidates = merge_shown_candidates(kept, page.mention_nicks);

  std::unordered_map<QString, std::size_t> index_of;
  const auto& rows = list_->rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const QString& identity : message_list::message_identity_list(rows[i])) {
      // emplace keeps the first row for an identity that occurs twice.
      index_of.emplace(identity, i);
    }
  }

  QVariantList maps;
  std::vector<models::MediaDownloadSource> downloads;
  std::vector<MessageListItem> items;
  std::size_t reused = 0;
  for (const auto& message : kept) {
    // Stands before the gap test below, so the last message ids move on even if the message itself
    // gets no row.
    note_last_message_id(message);
    std::optional<std::size_t> existing;
    for (const std::string* identity :
         {&message.id, &message.temp_id, &message.origin_id, &message.stanza_id}) {
      if (identity->empty()) continue;
      auto found = index_of.find(view_text(*identity));
      // The ids of one message may lead to different rows, and the smallest index is taken. If the
      // id finds row 7 and the stanza id row 4, row 4 counts.
      if (found != index_of.end() && (!existing || found->second < *existing)) {
        existing = found->second;
      }
    }
    // The same gap rule as in update_message_row, but here a message that already has a row is
    // skipped too. The other two modes are exempt: AppendNewer is what closes the gap, and Replace
    // starts afresh.
    if (mode == chat_view::HistoryRowsApply::Merge && has_newer_ && !rows.empty() &&
        message.timestamp_unix > rows.front().timestampUnix) {
      continue;
    }
    maps.push_back(tessarin_core::qvariant::to_map(message));
    const std::optional<std::string> cached = cached_media_path(message);
    if (!cached) {
      if (auto source = automatic_download_source(message)) downloads.push_back(std::move(*source));
    }
    const models::MentionData data = models::MentionData::from(message);
    QVariant blocks;
    // Old blocks are taken over only if text, mention data and identities are all unchanged, which
    // saves rendering a page that is already shown. Rows that name a new nick were rendered again
    // above, so their blocks are current as well.
    if (existing && !identities_changed && rows[*existing].text == view_text(message.text) &&
        rows[*existing].mention_data == data) {
      blocks = rows[*existing].formattedBlocks;
      ++reused;
    } else {
      blocks = render_blocks(message.text, data);
    }
    MessageListItem item = MessageListItem::from_message(message, std::move(blocks));
    if (cached) {
      item.mediaPath = view_text(*cached);
      item.imageSource.clear();
    }
    fill_reply_preview_or_request(item);
    items.push_back(std::move(item));
  }

  // Merge and AppendNewer use the same model call; they differ only in the gap test above.
  if (mode == chat_view::HistoryRowsApply::Replace) {
    message_list::replace_history_items(*list_, std::move(items));
  } else {
    message_list::merge_history_items(*list_, std::move(items));
  }
  // Rows from the bus can arrive before the first request has finished. They then count as the
  // first page and end the loading state, so the chat is usable at once.
  if (!initial_page_loaded_) {
    initial_page_loaded_ = true;
    set_flag(loading_, false, &TessarinChatView::loadingChanged);
  }
  set_flag(server_history_loading_, false, &TessarinChatView::serverHistoryLoadingChanged);
  emit messageUpdated(maps);
  // As with a live message, the downloads start once the rows are in the list and can receive the
  // result.
  request_media_downloads(std::move(downloads));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  const char* mode_name = mode == chat_view::HistoryRowsApply::Merge         ? "Merge"
                          : mode == chat_view::HistoryRowsApply::AppendNewer ? "AppendNewer"
                                                                             : "Replace";
  base::log::debug(chat_view::kChatViewTarget,
                   "history rows materialized chat={} apply={} received={} db_mention_nicks={} "
                   "matched_existing={} candidates={} elapsed_ms={}",
                   chat, mode_name, kept.size(), page.mention_nicks.size(), reused, candidates,
                   elapsed);
}

void TessarinChatView::start_server_history_loading(const std::string& chat) {
  // The indicator is meant for a chat that still has nothing to show. With a first page or any row
  // present, a fetch from the server goes on unannounced.
  if (view_text(chat) != chat_ || initial_page_loaded_ || !list_->rows().empty() ||
      server_history_loading_) {
    return;
  }
  server_history_loading_ = true;
  emit serverHistoryLoadingChanged();
}

void TessarinChatView::refresh_open_chat_tail() {
  auto id = chat_id();
  // While newer rows are missing, the tail would not join the front row. finish_history_rows calls
  // this method again when the gap is closed.
  if (has_newer_ || !id || !command_actor()) return;
  std::optional<std::int64_t> after;
  // The front row's time is the lower bound of the request; an empty list sends no bound.
  if (!list_->rows().empty()) after = list_->rows().front().timestampUnix;
  send_command(chat_view::messages::RefreshChatTail{.after = after, .chat = *id});
}

// Completes the quote of a reply from a loaded row, or asks the actor for it. Only rows already in
// the list are searched, not the other items of a page still being built.
void TessarinChatView::fill_reply_preview_or_request(MessageListItem& item) {
  if (item.replyToId.isEmpty()) return;
  std::optional<std::pair<QString, QString>> found;
  for (const auto& row : list_->rows()) {
    if (!message_list::message_identity_matches(row, item.replyToId)) continue;
    if (auto text = message_list::reply_preview_text_from_item(row)) {
      found = std::pair{*text, row.senderName};
    }
  }
  if (found) {
    // An empty text or name does not overwrite what the item brought along.
    if (!found->first.isEmpty()) item.replyToText = found->first;
    if (!found->second.isEmpty()) item.replyToSender = found->second;
    return;
  }
  // insert reports false for an id that is already in the set, so ten replies to the same missing
  // message lead to one request.
  const bool is_new = requested_reply_ids_.insert(item.replyToId.toStdString()).second;
  if (!is_new || !actor_) return;
  auto id = models::parse_jid<models::ChatId>(item.chatId.toStdString());
  if (!id) return;
  actor_->do_send(
      chat_view::RequestReplyContextBody{.chat = *id, .target_id = item.replyToId.toStdString()});
}

// Goes through the whole list, because one request serves every row that replies to the same
// message. An empty text or sender leaves that part of the row as it is.
void TessarinChatView::set_reply_context_body(const std::string& target_id, const std::string& text,
                                              const std::string& sender) {
  if (target_id.empty() || (text.empty() && sender.empty())) return;
  const QString key = view_text(target_id);
  for (std::size_t i = 0; i < list_->rows().size(); ++i) {
    if (list_->rows()[i].replyToId != key) continue;
    MessageListItem row = list_->rows()[i];
    if (!text.empty()) row.replyToText = view_text(text);
    if (!sender.empty()) row.replyToSender = view_text(sender);
    list_->replace_row(i, std::move(row));
  }
}

// ---- message actions ----

QVariantMap TessarinChatView::editTextMessage(const QString& message_id, const QString& text) {
  auto id = chat_id();
  if (closing() || !actor_ || !id) return {};
  // A moved-from optional still counts as holding a value, so the reset is needed for the preview
  // to be gone from the composer.
  std::optional<models::LinkMetadata> preview = std::move(pending_link_preview_);
  pending_link_preview_.reset();
  // With the address cleared, a late preview answer no longer matches in apply_link_preview and
  // cannot bring the old preview back. The emit at the end then reports an empty state.
  link_preview_url_.clear();
  link_preview_loading_ = false;
  ask(chat_view::messages::EditTextMessageRequested{.chat_id = *id,
                                                    .message_id = message_id.toStdString(),
                                                    .text = text.toStdString(),
                                                    .link_metadata = std::move(preview)});
  emit_link_preview_state();
  return {};
}

// The outcome is not in the returned map, which is empty; it arrives with the signal
// retractTextMessageFinished.
QVariantMap TessarinChatView::retractTextMessage(const QString& message_id, bool is_group) {
  auto id = chat_id();
  if (closing() || !id) return {};
  ask(chat_view::messages::RetractMessageRequested{
      .chat_id = *id, .message_id = message_id.toStdString(), .is_group = is_group});
  return {};
}

QVariantMap TessarinChatView::moderateMessage(const QString& message_id, const QString& reason) {
  auto id = chat_id();
  if (closing() || !id) return {};
  std::optional<std::string> why;
  // An empty reason is sent as no reason at all, not as an empty text.
  if (!reason.isEmpty()) why = reason.toStdString();
  ask(chat_view::messages::ModerateMessageRequested{
      .chat_id = *id, .message_id = message_id.toStdString(), .reason = std::move(why)});
  return {};
}

QVariantMap TessarinChatView::resendFailedMessage(const QString& message_id) {
  if (closing() || !actor_) return {};
  actor_->do_send(chat_view::messages::ResendMessageRequested{message_id.toStdString()});
  return {};
}

void TessarinChatView::checkModeratorPermission() {
  if (closing() || !actor_) return;
  actor_->do_send(chat_view::CheckModeratorPermission{chat_.toStdString()});
}

// In a group the stanza id comes first, then the origin id, then the row's own id; outside a group
// the stanza id is passed over. A row with origin id o1 and stanza id s1 gives s1 in a group and
// o1 otherwise.
QString TessarinChatView::target_reaction_id(const MessageListItem& row, bool is_group) {
  if (is_group && !row.stanzaId.isEmpty()) return row.stanzaId;
  if (!row.originId.isEmpty()) return row.originId;
  return row.id;
}

QVariantMap TessarinChatView::sendReaction(const QString& emoji, const QString& message_id,
                                           bool is_group) {
  auto id = chat_id();
  if (closing() || !command_actor() || !id || message_id.isEmpty()) return {};
  // The caller may name the message by any of its ids, so the loaded row is used to find the right
  // one. Without a matching row the given id is used as it stands.
  QString target = message_id;
  for (const auto& row : list_->rows()) {
    if (message_list::message_identity_matches(row, message_id)) {
      target = target_reaction_id(row, is_group);
      break;
    }
  }
  // A room names messages by the id it gave them: an unconfirmed local id names nothing there.
  if (is_group && target.startsWith(QLatin1String("local-"))) return {};
  std::vector<std::string> reactions;
  // A blank emoji leads to an empty list. Trimming serves this test alone; the emoji itself is
  // sent as it was given.
  if (!emoji.trimmed().isEmpty()) reactions.push_back(emoji.toStdString());
  send_command(chat_view::messages::SendReactionRequested{.chat_id = *id,
                                                          .message_id = target.toStdString(),
                                                          .emojis = std::move(reactions),
                                                          .is_group = is_group});
  return {};
}

void TessarinChatView::requestMessageDetails(const QString& message_id) {
  auto id = chat_id();
  if (closing() || !id) return;
  ask(chat_view::messages::RequestMessageDetails{.chat_id = *id,
                                                 .message_id = message_id.toStdString()});
}

QVariantMap TessarinChatView::downloadMedia(const QString& message_id, int media_type) {
  auto id = chat_id();
  // The range is checked before the number is cast to MediaKind below, so a value outside 1 to 6
  // never gets that far.
  if (closing() || !actor_ || !id || media_type < 1 || media_type > 6) return {};
  const auto& rows = list_->rows();
  auto found = std::find_if(rows.begin(), rows.end(),
                            [&](const MessageListItem& row) { return row.id == message_id; });
  if (found == rows.end()) return {};
  // The source is filled from the row and not from a stored message, so it reflects patches made
  // since the row was loaded.
  models::MediaDownloadSource source{.chat_id = *id,
                                     .media_kind = static_cast<models::MediaKind>(media_type),
                                     .id = found->id.toStdString(),
                                     .media_path = found->mediaPath.toStdString(),
                                     .image_source = found->imageSource.toStdString(),
                                     .sticker_source = found->stickerSource.toStdString(),
                                     .thumbnail_path = found->thumbnailPath.toStdString(),
                                     .text = found->text.toStdString(),
                                     .file_name = found->fileName.toStdString(),
                                     .link_url = found->linkUrl.toStdString()};
  ask(chat_view::messages::DownloadMediaRequested{std::move(source)});
  return {};
}

// Gives the address of a cached copy as a file URL. Nothing is returned if the message already
// points to a local file, has no media source or is not in the cache.
std::optional<std::string> TessarinChatView::cached_media_path(const models::XmppMessage& message) {
  if (tessarin_core::paths::is_local_path(message.media_path)) return std::nullopt;
  auto source = models::MediaDownloadSource::for_message(message);
  if (!source) return std::nullopt;
  auto file = tessarin_core::media_cache::cached_file(*source);
  if (!file) return std::nullopt;
  return tessarin_core::paths::file_url(*file);
}

std::optional<models::MediaDownloadSource> TessarinChatView::automatic_download_source(
    const models::XmppMessage& message) {
  using enums::MessageType;
  const auto type = message.msg_type;
  // Only these four types are fetched unasked; media of another type waits for a call of
  // downloadMedia.
  if (type != MessageType::Image && type != MessageType::Voice && type != MessageType::Audio &&
      type != MessageType::Contact) {
    return std::nullopt;
  }
  if (tessarin_core::paths::is_local_path(message.media_path)) return std::nullopt;
  if (!tessarin_core::network::automatic_download_allowed()) return std::nullopt;
  auto source = models::MediaDownloadSource::for_message(message);
  // A source without a usable media address could not be fetched, so it is left out here and never
  // becomes a request.
  if (!source || !tessarin_core::media_cache::media_url(*source)) return std::nullopt;
  return source;
}

void TessarinChatView::request_media_downloads(std::vector<models::MediaDownloadSource> sources) {
  if (sources.empty() || !actor_) return;
  for (auto& source : sources) ask(chat_view::messages::DownloadMediaRequested{std::move(source)});
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::EditTextMessageRequested>,
                                models::EditTextMessagePayload reply) {
  emit editTextMessageFinished(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RetractMessageRequested>,
                                models::RetractMessagePayload reply) {
  emit retractTextMessageFinished(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::ModerateMessageRequested>,
                                models::RetractMessagePayload reply) {
  emit moderateMessageFinished(tessarin_core::qvariant::to_map(reply));
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::RequestMessageDetails>,
                                tessarin_app::commands::MessageDetailsResult reply) {
  // Without a message no signal goes out, so a receiver must not count on an answer to every
  // request.
  if (!reply.message) return;
  // The item is rendered for the details alone and is not put into the list.
  emit messageDetailsLoaded(new_message_list_item(*reply.message));
}

void TessarinChatView::answered(std::type_identity<chat_view::messages::DownloadMediaRequested>,
                                models::DownloadMediaPayload reply) {
  emit mediaDownloadFinished(tessarin_core::qvariant::to_map(reply));
}
