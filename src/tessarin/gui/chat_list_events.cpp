// The chat list following the account through application events: single rows of the store
// and of the list models are patched; structural changes refetch a snapshot. Part of the
// module tessarin::gui::chat_list.

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/log.hpp"
#include "tessarin/gui/chat_list.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui {

namespace {

namespace events = tessarin_proto::events;
namespace enums = tessarin_core::enums;
namespace models = tessarin_core::models;

}  // namespace

// Handles events in two tiers. Events that patch one row are looked at only while cache_ready_ is
// set, and each returns once handled; before that they match nothing in the second chain and are
// dropped. The second chain runs whatever cache_ready_ says, because a ChatListReset is what can
// set the flag through apply_live_reset.
void TessarinChatList::on_event(const events::AppEvent& event) {
  // Rows are patched only once a list (cached or live) has been applied.
  if (cache_ready_) {
    if (const auto* received = event.get_if<events::MessageReceived>()) {
      // An archived copy is skipped, yet the event still counts as handled. Passing true lets an
      // incoming message raise the unread count.
      if (!received->message.is_from_archive) patch_row_from_message(received->message, true);
      return;
    }
    if (const auto* notified = event.get_if<events::NotificationMessage>()) {
      if (!notified->message.is_from_archive) patch_row_from_message(notified->message, true);
      return;
    }
    if (const auto* history = event.get_if<events::MessageHistoryReceived>()) {
      for (const models::XmppMessage& message : history->messages) {
        // History can bring a newer last message into the row, but passing false keeps it from
        // adding to the unread count.
        patch_row_from_message(message, false);
      }
      return;
    }
    if (const auto* queued = event.get_if<events::LocalMessageQueued>()) {
      if (!queued->message.is_from_archive) patch_row_from_message(queued->message, false);
      return;
    }
    if (const auto* content = event.get_if<events::MessageContentUpdated>()) {
      patch_last_message_preview(content->message);
      return;
    }
    if (const auto* receipt = event.get_if<events::MessageReceiptUpdated>()) {
      patch_last_message_receipt(receipt->update.chat_id.str(), receipt->update.message_id,
                                 receipt->update.read_receipt);
      return;
    }
    if (const auto* delivered = event.get_if<events::OutgoingMessageDelivered>()) {
      // Delivery is shown by clearing the send status of the last message; a delivery for an older
      // message changes nothing.
      patch_last_message_send_status(delivered->chat_id, delivered->message_id,
                                     enums::SendStatus::None);
      return;
    }
    if (const auto* unread = event.get_if<events::ChatUnreadCountUpdated>()) {
      set_unread_count(unread->chat_id, unread->unread_count, unread->has_mention);
      return;
    }
    if (const auto* updated = event.get_if<events::ChatUpdated>()) {
      update_chat(updated->chat);
      return;
    }
    if (const auto* batch = event.get_if<events::ContactPresenceBatch>()) {
      apply_presence_batch(batch->updates);
      return;
    }
  }
  if (event.holds<events::ProfileReady>() || event.holds<events::ResumedFromSuspend>()) {
    refreshContacts();
    refreshGroups();
    refreshChannels();
  } else if (event.holds<events::ServiceEntityResolved>() || event.holds<events::ContactAdded>() ||
             event.holds<events::ContactRemoved>() || event.holds<events::ContactNameUpdated>() ||
             event.holds<events::ContactPublishedNickUpdated>()) {
    refreshContacts();
  } else if (const auto* normalized = event.get_if<events::AvatarNormalized>()) {
    replace_avatar_url(normalized->account, normalized->original_url, normalized->normalized_url);
  } else if (const auto* reset = event.get_if<events::ChatListReset>()) {
    apply_live_reset(reset->chats);
  } else if (const auto* removed = event.get_if<events::ChatRemoved>()) {
    // Only the active row is dropped here, while the MucLeft and MucRemoved branches below also
    // erase the chat from chats_ and refetch the groups.
    remove_from_active_only(removed->chat_id);
  } else if (const auto* left = event.get_if<events::MucLeft>()) {
    remove_chat(left->room_jid);
    refreshGroups();
  } else if (const auto* gone = event.get_if<events::MucRemoved>()) {
    remove_chat(gone->room_jid);
    refreshGroups();
  } else if (event.holds<events::MucRoomInfoUpdated>() ||
             event.holds<events::MucSubjectUpdated>() || event.holds<events::MucJoined>() ||
             event.holds<events::BookmarkUpdated>()) {
    refreshGroups();
  } else if (const auto* channel = event.get_if<events::ChannelUpdated>()) {
    update_channel_row(channel->channel, channel->photo);
  } else if (const auto* channel_gone = event.get_if<events::ChannelRemoved>()) {
    remove_channel(channel_gone->channel_id);
  }
}

// Writes a changed copy back into chats_ and passes the stored row on to the models. The patch
// methods copy a row, edit the copy and finish here, so the store and the models get the same
// values. The id is copied first because the move would leave row.chat_id unusable as the key.
void TessarinChatList::restore_row(ChatListItem row) {
  std::string id = row.chat_id;
  auto& stored = chats_[id];
  stored = std::move(row);
  update_item_models(stored);
}

// Moves a stored row forward to a message and, if asked, counts it as unread. A chat that is not
// in the store is ignored, not created. The last-message fields and the unread count follow
// separate conditions, so a late message can be counted without replacing a newer preview.
void TessarinChatList::patch_row_from_message(const models::XmppMessage& message,
                                              bool count_unread) {
  // A message without a positive timestamp can't be ordered against recency_ts.
  if (message.timestamp_unix <= 0) return;
  const ChatListItem* stored = stored_chat(message.chat_id.str());
  if (!stored) return;
  ChatListItem row = *stored;
  // Equal timestamps let the later call win. With recency_ts at 100, a message at 100 replaces the
  // last-message fields, while one at 99 leaves them alone.
  if (message.timestamp_unix >= row.recency_ts) {
    // A draft occupies the preview, so its text and sender fields stay, while the date, the ids
    // and the delivery marks below still follow the message.
    if (!row.has_draft) {
      row.preview =
          preview_line(message.msg_type, message.text, message.retracted, message.retracted_by);
      row.preview_sender_name = message.sender_name;
      row.preview_is_outgoing = message.is_outgoing;
      row.preview_is_reply = !message.reply_to_id.empty();
    }
    row.date = message.timestamp;
    row.last_message_timestamp = message.timestamp_unix;
    row.recency_ts = message.timestamp_unix;
    row.section = chat_list_section_now(row.pinned, row.recency_ts);
    row.last_message_id = message.id;
    row.last_message_outgoing = message.is_outgoing;
    // Incoming messages reset both marks to 0, so the ticks of an earlier outgoing message don't
    // remain on the row.
    row.read_receipt = message.is_outgoing ? static_cast<int>(message.read_receipt) : 0;
    row.send_status = message.is_outgoing ? static_cast<int>(message.send_status) : 0;
    // chat_row sets this from the closed flag, so a new message makes a closed chat a candidate
    // for the active list again.
    row.active_candidate = true;
  }
  if (count_unread && !message.is_outgoing) {
    // Stops at the largest int, since one more step would be signed overflow.
    if (row.unread_count < std::numeric_limits<int>::max()) ++row.unread_count;
    if (row.is_group && message.is_reply_to_me) row.has_mention = true;
  }
  restore_row(std::move(row));
  refresh_total_unread_count();
}

// Updates the delivery mark only if the message is the row's last one and was sent by the account,
// because the row has room for the state of just that message.
void TessarinChatList::patch_last_message_receipt(const std::string& chat_id,
                                                  const std::string& message_id,
                                                  enums::ReadReceipt receipt) {
  // An empty id would equal the last_message_id of a row without a last message, which chat_row
  // stores as an empty string.
  if (message_id.empty()) return;
  const ChatListItem* stored = stored_chat(chat_id);
  if (!stored || stored->last_message_id != message_id || !stored->last_message_outgoing) return;
  int value = static_cast<int>(receipt);
  // Any receipt other than None also proves that the message went out, so a leftover send status
  // must go. A repeated receipt is therefore still applied when send_status is not 0, and ignored
  // otherwise.
  bool clears_status = receipt != enums::ReadReceipt::None && stored->send_status != 0;
  if (value == stored->read_receipt && !clears_status) return;
  ChatListItem row = *stored;
  row.read_receipt = value;
  if (receipt != enums::ReadReceipt::None) row.send_status = 0;
  restore_row(std::move(row));
}

// Has the same guards as patch_last_message_receipt but leaves read_receipt untouched.
void TessarinChatList::patch_last_message_send_status(const std::string& chat_id,
                                                      const std::string& message_id,
                                                      enums::SendStatus status) {
  if (message_id.empty()) return;
  const ChatListItem* stored = stored_chat(chat_id);
  if (!stored || stored->last_message_id != message_id || !stored->last_message_outgoing) return;
  if (stored->send_status == static_cast<int>(status)) return;
  ChatListItem row = *stored;
  row.send_status = static_cast<int>(status);
  restore_row(std::move(row));
}

// Replaces the count with the one reported, unlike patch_row_from_message, which adds one at a
// time. If neither shown value changes, the models and the total are left alone.
void TessarinChatList::set_unread_count(const std::string& chat_id, std::int64_t count,
                                        bool mention) {
  const ChatListItem* stored = stored_chat(chat_id);
  if (!stored) return;
  // Negative counts become 0 here because clamp_count lets those within the int range through.
  int shown = count < 0 ? 0 : clamp_count(count);
  // Only group rows carry a mention mark, the same rule as in patch_row_from_message and chat_row.
  bool has_mention = mention && stored->is_group;
  if (shown == stored->unread_count && has_mention == stored->has_mention) return;
  ChatListItem row = *stored;
  row.unread_count = shown;
  row.has_mention = has_mention;
  restore_row(std::move(row));
  refresh_total_unread_count();
}

// Rebuilds the preview after the content of the last message changed, for example when it was
// retracted. The order and the date stay, as the message is still the same one. A draft keeps its
// place in the preview.
void TessarinChatList::patch_last_message_preview(const models::XmppMessage& message) {
  const ChatListItem* stored = stored_chat(message.chat_id.str());
  if (!stored || stored->has_draft || stored->last_message_id != message.id) return;
  std::string preview =
      preview_line(message.msg_type, message.text, message.retracted, message.retracted_by);
  if (preview == stored->preview) return;
  ChatListItem row = *stored;
  row.preview = std::move(preview);
  row.preview_is_reply = !message.reply_to_id.empty();
  restore_row(std::move(row));
}

// Stores the whole chat and passes the resulting row to the models. The joined state is then
// copied by hand into group_rows_, which holds separate copies of the group rows.
void TessarinChatList::update_chat(const models::XmppChat& chat) {
  ChatListItem row = store_chat(chat);
  update_item_models(row);
  auto group = std::find_if(group_rows_.begin(), group_rows_.end(),
                            [&](const ChatListItem& item) { return item.chat_id == row.chat_id; });
  // Most chat updates leave the join state alone, so the directory is rebuilt only when one of the
  // three flags differs.
  if (group != group_rows_.end() &&
      (group->muc_connected != chat.muc_connected || group->muc_syncing != chat.muc_syncing ||
       group->joining != chat.room_join_pending)) {
    group->muc_connected = chat.muc_connected;
    group->muc_syncing = chat.muc_syncing;
    group->joining = chat.room_join_pending;
    rebuild_directory_model();
  }
  refresh_total_unread_count();
  update_service_count();
}

// Applies presence to three separate copies: the stored chats, the contact rows and the rows of
// the directory model. The first two are updated for each entry in turn, the model in one pass
// over its rows.
void TessarinChatList::apply_presence_batch(
    const std::vector<events::ContactPresenceUpdate>& updates) {
  if (updates.empty()) return;
  std::unordered_map<std::string, const events::ContactPresenceUpdate*> by_jid;
  // The map holds pointers into updates, valid for the length of this call. If a jid occurs twice,
  // the last entry wins, which is also what the loop below leaves in the stored rows.
  for (const auto& update : updates) by_jid[update.jid] = &update;
  for (const auto& update : updates) {
    auto stored = chats_.find(update.jid);
    if (stored != chats_.end()) {
      stored->second.summary = update.summary;
      stored->second.contact_presence_status = static_cast<int>(update.status);
    }
    auto contact =
        std::find_if(contact_rows_.begin(), contact_rows_.end(),
                     [&](const ChatListItem& item) { return item.chat_id == update.jid; });
    if (contact != contact_rows_.end()) {
      contact->summary = update.summary;
      contact->status_text = update.status_text;
      contact->contact_presence_status = static_cast<int>(update.status);
    }
  }
  bool replaced = false;
  for (std::size_t i = 0; i < directory_.rows().size(); ++i) {
    const ChatListItem& shown = directory_.rows()[i];
    auto found = by_jid.find(shown.chat_id);
    if (found == by_jid.end()) continue;
    const events::ContactPresenceUpdate& update = *found->second;
    int status = static_cast<int>(update.status);
    if (shown.summary == update.summary && shown.status_text == update.status_text &&
        shown.contact_presence_status == status) {
      continue;
    }
    ChatListItem row = shown;
    row.summary = update.summary;
    row.status_text = update.status_text;
    row.contact_presence_status = status;
    // Replacing in place keeps the order right, because compare_directory_items looks only at
    // directory_key and chat_id, and presence changes neither. The row count stays the same too,
    // so the index loop remains valid.
    directory_.replace_row(static_cast<int>(i), std::move(row));
    replaced = true;
  }
  // One signal covers the whole batch, and none is sent if no shown row differed.
  if (replaced) emit directoryChatsChanged();
}

// Swaps an avatar URL in the stored chats and the contact rows. Several rows can share one URL, so
// each match is replaced.
void TessarinChatList::replace_avatar_url(const std::string& account, const std::string& old_url,
                                          const std::string& new_url) {
  // The current account decides, or the cached one while no current account is set; events for
  // another account are ignored.
  const QString& in_charge = current_account_.isEmpty() ? cache_account_ : current_account_;
  if (QString::fromStdString(account) != in_charge) return;
  // The ids are collected first, so update_item_models runs only after the loop over chats_ has
  // ended.
  std::vector<std::string> changed;
  for (auto& [id, row] : chats_) {
    if (row.photo != old_url) continue;
    row.photo = new_url;
    changed.push_back(id);
  }
  for (const std::string& id : changed) update_item_models(chats_[id]);
  bool contacts_changed = false;
  for (ChatListItem& row : contact_rows_) {
    if (row.photo != old_url) continue;
    row.photo = new_url;
    contacts_changed = true;
  }
  if (contacts_changed) rebuild_contacts_model();
}

// Leaves the entry in chats_ itself, so later events can still find the chat through the store;
// remove_chat is the one that erases it.
void TessarinChatList::remove_from_active_only(const std::string& chat_id) {
  if (!stored_chat(chat_id)) return;
  drop_active_row(chat_id);
  refresh_total_unread_count();
}

// An id that is not stored ends the call before the models, the total and the service count are
// touched.
void TessarinChatList::remove_chat(const std::string& chat_id) {
  if (chats_.erase(chat_id) == 0) return;
  drop_active_row(chat_id);
  refresh_total_unread_count();
  update_service_count();
}

// Takes a full snapshot from the live session. A filled one is reconciled with the present rows
// and opens the way for row patches in on_event; an empty one either changes nothing or clears the
// list, depending on the account.
void TessarinChatList::apply_live_reset(const std::vector<models::XmppChat>& chats) {
  base::log::info(kChatListTarget, "chat list reset: {} chat(s), unread was {}", chats.size(),
                  total_unread_count_);
  if (!chats.empty()) {
    reconcile_snapshot(chats);
    set_cache_ready(true);
    // The rows now come from the current account, so the cache account has to follow it.
    if (!current_account_.isEmpty() && cache_account_ != current_account_) {
      set_cache_account(current_account_);
    }
    return;
  }
  // An empty reset for the account whose rows are already held keeps those rows instead of
  // blanking the list.
  if (!current_account_.isEmpty() && current_account_ == cache_account_) return;
  reconcile_snapshot({});
  next_arrival_ = 0;
  // With the flag off, on_event drops row patches until another snapshot is applied.
  set_cache_ready(false);
  set_cache_account(QString());
}

// Patches a known channel in place. The channel address in URI form is the row key; if no row has
// it, the whole channel list is refetched.
void TessarinChatList::update_channel_row(const tessarin_data::db::channel::Channel& channel,
                                          const std::string& photo) {
  std::string uri = channel.address.to_uri();
  auto found = std::find_if(channel_rows_.begin(), channel_rows_.end(),
                            [&](const ChatListItem& row) { return row.chat_id == uri; });
  if (found == channel_rows_.end()) {
    refreshChannels();
    return;
  }
  ChatListItem& row = *found;
  // An empty title keeps the present name. Otherwise directory_key must change along with it, or
  // the directory would sort by the old title.
  if (!channel.title.empty()) {
    row.chat_name = channel.title;
    row.title = channel.title;
    row.directory_key = ascii_lowered(channel.title);
  }
  row.photo = tessarin_data::db::avatar_normalization::preferred_avatar_url(photo);
  row.summary = channel.last_item_title;
  row.preview = channel.last_item_title;
  row.unread_count = clamp_count(std::max<std::int64_t>(channel.unread_count, 0));
  row.last_message_timestamp = channel.last_item_ts;
  row.recency_ts = channel.last_item_ts;
  row.section = chat_list_section_now(row.pinned, channel.last_item_ts);
  row.date = tessarin_core::format::local_hm(channel.last_item_ts);
  // The title feeds the directory order and the item time feeds the active order, so both lists
  // are rebuilt.
  rebuild_directory_model();
  rebuild_chat_list();
  refresh_total_unread_count();
}

// Without a matching row nothing is rebuilt.
void TessarinChatList::remove_channel(const std::string& channel_id) {
  auto removed = std::erase_if(channel_rows_,
                               [&](const ChatListItem& row) { return row.chat_id == channel_id; });
  if (removed == 0) return;
  rebuild_directory_model();
  rebuild_chat_list();
  refresh_total_unread_count();
}

}  // namespace tessarin::gui
