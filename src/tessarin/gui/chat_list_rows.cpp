/*
 * Turns chats, contacts, groups and channels into ChatListItem rows, orders them and keeps a Qt
 * list model in step with them. The row builders fill in the display texts with their fallbacks
 * and the sort keys that the comparators read. update_item_model and reconcile_sorted_model then
 * use a comparator to insert, move, replace or remove single rows, so views receive small changes
 * instead of a reset. They rely on the model being sorted by the same comparator on each call.
 */
#include "tessarin/gui/chat_list_rows.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <unordered_set>

#include "base/utf8.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"

namespace tessarin::gui {

namespace {

namespace enums = tessarin_core::enums;

QString row_text(const std::string& text) {
  return QString::fromStdString(text);
}

// The role values of a row, by role index.
QVariant chat_list_role_value(const ChatListItem& row, int role) {
  // The case numbers are positions in chat_list_role_names, and both must change together. For
  // example, 17 yields unread_count and the name at index 17 is unreadCount.
  switch (role) {
    case 0:
      return row_text(row.chat_id);
    case 1:
      return row_text(row.chat_name);
    case 2:
      return row_text(row.title);
    case 3:
      return row_text(row.subtitle);
    case 4:
      return row_text(row.summary);
    case 5:
      return row_text(row.status_text);
    case 6:
      return row_text(row.photo);
    case 7:
      return row.is_group;
    case 8:
      return row.is_channel;
    case 9:
      return row.is_service;
    case 10:
      return row.encrypted;
    case 11:
      return row.muc_connected;
    case 12:
      return row.muc_syncing;
    case 13:
      return row.contact_presence_status;
    case 14:
      return row.receives_presence;
    case 15:
      return row_text(row.channel_description);
    case 16:
      return row.joining;
    case 17:
      return row.unread_count;
    case 18:
      return row.has_mention;
    case 19:
      return row.pinned;
    case 20:
      return row_text(row.section);
    case 21:
      return row_text(row.date);
    case 22:
      return row.read_receipt;
    case 23:
      return row.send_status;
    case 24:
      return row.has_draft;
    case 25:
      return row_text(row.draft);
    case 26:
      return row_text(row.preview);
    case 27:
      return row_text(row.preview_sender_name);
    case 28:
      return row.preview_is_outgoing;
    case 29:
      return row.preview_is_reply;
    case 30:
      return row.supports_attention;
    case 31:
      return row.initial_history_syncing;
    case 32:
      // Naming qlonglong fixes the 64-bit type inside the QVariant, whatever integer type the
      // field has.
      return QVariant::fromValue<qlonglong>(row.last_message_timestamp);
    // Built-in roles end up here: data() subtracts Qt::UserRole, so Qt::DisplayRole arrives as a
    // negative number.
    default:
      return {};
  }
}

// The fields whose change shows; the rest (status text, channel flag, reply flag, attention
// support and the hidden fields) never causes a change notification on its own.
bool shows_the_same(const ChatListItem& a, const ChatListItem& b) {
  // update_item_model drops a row that passes this test. A field left out needs its own comparison
  // where its change must show, as apply_presence_batch does for status_text before calling
  // replace_row.
  return a.chat_id == b.chat_id && a.chat_name == b.chat_name && a.title == b.title &&
         a.subtitle == b.subtitle && a.summary == b.summary && a.photo == b.photo &&
         a.is_group == b.is_group && a.is_service == b.is_service && a.encrypted == b.encrypted &&
         a.muc_connected == b.muc_connected && a.muc_syncing == b.muc_syncing &&
         a.contact_presence_status == b.contact_presence_status &&
         a.receives_presence == b.receives_presence &&
         a.channel_description == b.channel_description && a.joining == b.joining &&
         a.unread_count == b.unread_count && a.has_mention == b.has_mention &&
         a.pinned == b.pinned && a.section == b.section && a.date == b.date &&
         a.read_receipt == b.read_receipt && a.send_status == b.send_status &&
         a.has_draft == b.has_draft && a.draft == b.draft && a.preview == b.preview &&
         a.preview_sender_name == b.preview_sender_name &&
         a.preview_is_outgoing == b.preview_is_outgoing &&
         a.initial_history_syncing == b.initial_history_syncing &&
         a.last_message_timestamp == b.last_message_timestamp;
}

// Stands in for a message without text of its own. Types without a placeholder give an empty
// string, which leaves the preview empty.
std::string_view type_placeholder(enums::MessageType type) {
  switch (type) {
    case enums::MessageType::Image:
    case enums::MessageType::ImageGallery:
      return "[Image]";
    case enums::MessageType::Video:
      return "[Video]";
    case enums::MessageType::Voice:
      return "[Voice Message]";
    case enums::MessageType::Audio:
      return "[Audio]";
    case enums::MessageType::Document:
      return "[Document]";
    case enums::MessageType::Contact:
    case enums::MessageType::RosterShare:
      return "[Contact]";
    case enums::MessageType::Sticker:
      return "[Sticker]";
    case enums::MessageType::Location:
      return "[Location]";
    case enums::MessageType::LiveLocation:
      return "[Live Location]";
    default:
      return "";
  }
}

// The text after the unbroken run of quoted lines at its top.
std::string_view without_leading_quotes(std::string_view text) {
  // Walks line by line and returns a view into the caller's text, without copying. For "> a\n>
  // b\n\nhi", start moves from 0 to 4 to 8, the blank line stops the loop, and the newline before
  // "hi" is skipped.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The newline belongs to its line, so start always moves forward; a last line without one ends
    // at the end of the text.
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = base::trim_white_space(text.substr(start, end - start));
    // A blank line ends the run as well, so quotes further down in the message are kept.
    if (line.empty() || line.front() != '>') break;
    start = end;
  }
  std::string_view rest = text.substr(start);
  std::size_t first = rest.find_first_not_of("\t\n\r ");
  // A message made only of quoted lines gives an empty view, and preview_line then falls back to
  // the placeholder.
  return first == std::string_view::npos ? std::string_view{} : rest.substr(first);
}

// A presence as shown: Unknown shows as Offline.
int shown_presence(enums::PresenceStatus status) {
  return status == enums::PresenceStatus::Unknown ? static_cast<int>(enums::PresenceStatus::Offline)
                                                  : static_cast<int>(status);
}

// Only the haystack is lowered here; the needle must already be, which lets search_matches lower
// it once for all fields.
bool contains_lowered(std::string_view haystack, std::string_view lowered_needle) {
  return ascii_lowered(haystack).find(lowered_needle) != std::string::npos;
}

// The first position before which `row` belongs (the end when it belongs after every row).
int insertion_point(const ChatListModel& model, const ChatListItem& row, ChatListCompare compare) {
  // This depends on the model being sorted: the first row that must come after the new one marks
  // its place, and equal rows are passed over.
  const auto& rows = model.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (compare(row, rows[i]) == std::strong_ordering::less) return static_cast<int>(i);
  }
  return static_cast<int>(rows.size());
}

}  // namespace

// The position of a name is its role number, so inserting one in the middle shifts those after it
// away from the cases in chat_list_role_value. The list is built on the first call and shared by
// reference afterwards.
const std::vector<QByteArray>& chat_list_role_names() {
  static const std::vector<QByteArray> names{
      "chatId",
      "chatName",
      "title",
      "subtitle",
      "summary",
      "statusText",
      "photo",
      "isGroup",
      "isChannel",
      "isService",
      "encrypted",
      "mucConnected",
      "mucSyncing",
      "contactPresenceStatus",
      "receivesPresence",
      "channelDescription",
      "joining",
      "unreadCount",
      "hasMention",
      "pinned",
      "section",
      "date",
      "readReceipt",
      "sendStatus",
      "hasDraft",
      "draft",
      "preview",
      "previewSenderName",
      "previewIsOutgoing",
      "previewIsReply",
      "supportsAttention",
      "initialHistorySyncing",
      "lastMessageTimestamp",
  };
  return names;
}

// Less means nearer the top. Pinned rows come before all others, and recency decides within each
// of the two groups.
std::strong_ordering compare_active_items(const ChatListItem& a, const ChatListItem& b) {
  if (a.pinned != b.pinned)
    return a.pinned ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_active_items_by_recency(a, b);
}

// The operands are swapped for the time so that the newest comes first: with 200 in a and 100 in
// b, 100 <=> 200 is less and a goes on top. Equal times fall back to the lower arrival_seq, then
// to chat_id, so two different chats never compare equal.
std::strong_ordering compare_active_items_by_recency(const ChatListItem& a, const ChatListItem& b) {
  if (auto by_time = b.recency_ts <=> a.recency_ts; by_time != 0) return by_time;
  if (auto by_arrival = a.arrival_seq <=> b.arrival_seq; by_arrival != 0) return by_arrival;
  return a.chat_id <=> b.chat_id;
}

// Sorts by the lowered title, so "Zoe" comes after "anna". The comparison goes by bytes, which
// puts titles starting with a non-ASCII letter after those starting with an ASCII one. chat_id
// separates chats with the same title.
std::strong_ordering compare_directory_items(const ChatListItem& a, const ChatListItem& b) {
  if (auto by_key = a.directory_key <=> b.directory_key; by_key != 0) return by_key;
  return a.chat_id <=> b.chat_id;
}

// The first rule that applies wins: retraction, then view-once, then the text without its leading
// quotes, then the placeholder for the type. An image with the caption "cat" shows "cat", and one
// without a caption shows "[Image]". Chat snapshots and message patches both use this function, so
// the same message reads the same either way.
std::string preview_line(enums::MessageType type, std::string_view text, bool retracted,
                         std::string_view retracted_by) {
  if (retracted) {
    return retracted_by.empty() ? "This message was deleted." : "Message was moderated";
  }
  if (type == enums::MessageType::ViewOnce) return "Unavailable message.";
  std::string_view shown = base::trim_white_space(without_leading_quotes(text));
  if (!shown.empty()) return std::string(shown);
  return std::string(type_placeholder(type));
}

// Changes only A to Z. The bytes of multi-byte UTF-8 characters stay intact, but an accented
// capital and its small form remain different for searching and sorting.
std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// A blank query matches every row; otherwise one field containing the trimmed query is enough,
// regardless of ASCII case.
bool search_matches(const ChatListItem& row, std::string_view query) {
  std::string_view trimmed = base::trim_white_space(query);
  if (trimmed.empty()) return true;
  std::string needle = ascii_lowered(trimmed);
  for (const std::string* text :
       {&row.chat_name, &row.title, &row.subtitle, &row.summary, &row.chat_id}) {
    if (contains_lowered(*text, needle)) return true;
  }
  // The displayed form of the address may differ from the raw chat_id tested above, so a query
  // typed as it appears on screen matches too.
  return contains_lowered(display_jid(row.chat_id), needle);
}

// The current time is read on each call, so a section stored in a row holds for the moment it was
// computed and is set anew when the row is patched.
std::string chat_list_section_now(bool pinned, std::int64_t timestamp) {
  return tessarin_core::format::chat_list_section(pinned, timestamp,
                                                  static_cast<std::int64_t>(std::time(nullptr)));
}

// A count outside the int range becomes 0, not the nearest limit: 3000000000 gives 0. Negative
// counts within the range pass unchanged, which is why the channel code applies std::max with 0
// first.
int clamp_count(std::int64_t count) {
  if (count < std::numeric_limits<int>::min() || count > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(count);
}

// Builds the row for a chat from a snapshot or an update. Groups and one-to-one chats differ in
// title, subtitle and summary; the remaining fields are filled alike. arrival_seq, a tie-breaker
// in the recency order, is not set here.
ChatListItem chat_row(const tessarin_core::models::XmppChat& chat) {
  ChatListItem row;
  const std::string& id = chat.id.str();
  // Only a missing name is replaced by the displayed address. A name that is present but empty
  // stays empty in chat_name, and the title falls back to the id below.
  std::string name = chat.name ? *chat.name : display_jid(id);
  row.chat_id = id;
  row.chat_name = name;
  if (chat.is_group) {
    // The title of a group is the room title, or else the chat name, or else the id, and empty
    // strings count as missing.
    if (chat.room_title && !chat.room_title->empty()) {
      row.title = *chat.room_title;
    } else {
      row.title = name.empty() ? id : name;
    }
    row.subtitle = chat.room_join_pending ? "Joining..."
                   : chat.muc_connected   ? "Joined"
                                          : "Not joined";
    row.summary = chat.room_subject && !chat.room_subject->empty() ? *chat.room_subject : id;
    row.joining = chat.room_join_pending;
    row.has_mention = chat.has_mention;
  } else {
    row.title = name.empty() ? id : name;
    row.subtitle = id;
    row.summary = chat.presence_summary.value_or("");
    row.contact_presence_status = shown_presence(chat.contact_presence_status);
  }
  row.photo =
      tessarin_data::db::avatar_normalization::preferred_avatar_url(chat.photo.value_or(""));
  row.is_group = chat.is_group;
  row.is_service = chat.is_service;
  row.encrypted = chat.encrypted;
  row.muc_connected = chat.muc_connected;
  row.muc_syncing = chat.muc_syncing;
  row.receives_presence = chat.receives_presence;
  row.pinned = chat.pinned;
  row.supports_attention = chat.supports_attention;
  row.initial_history_syncing = chat.initial_history_syncing;
  row.unread_count = clamp_count(chat.unread_count);
  row.last_message_timestamp = chat.last_message_timestamp.value_or(0);
  // The ordering uses recency_ts, so it starts out equal to the time of the last message.
  row.recency_ts = row.last_message_timestamp;
  row.section = chat_list_section_now(chat.pinned, row.last_message_timestamp);
  row.date = chat.date.value_or("");
  row.read_receipt = static_cast<int>(chat.read_receipt.value_or(enums::ReadReceipt::None));
  row.send_status = static_cast<int>(chat.send_status.value_or(enums::SendStatus::None));
  row.has_draft = chat.draft.has_value();
  row.draft = chat.draft.value_or("");
  // A draft replaces the preview even if it is an empty string, because only its presence is
  // tested; has_draft follows the same test.
  row.preview = chat.draft
                    ? *chat.draft
                    : preview_line(chat.last_message_type.value_or(enums::MessageType::Unknown),
                                   chat.last_message.value_or(""), chat.last_message_retracted,
                                   chat.last_message_retracted_by);
  row.preview_sender_name = chat.last_message_sender_name.value_or("");
  row.preview_is_outgoing = chat.last_message_is_outgoing;
  // Kept apart from preview_is_outgoing: on a row with a draft, patch_row_from_message moves this
  // one on with the new message but leaves the preview field alone.
  row.last_message_outgoing = chat.last_message_is_outgoing;
  row.preview_is_reply = !chat.last_message_reply_to_id.empty();
  row.last_message_id = chat.last_message_id.value_or("");
  // Must come after the title is settled, since the directory sorts by it.
  row.directory_key = ascii_lowered(row.title);
  row.active_candidate = !chat.closed;
  return row;
}

// Gives no row for an entry without a jid, because the jid becomes chat_id, the key by which rows
// are found. The title is the display name or, if that is empty, the displayed form of the
// address.
std::optional<ChatListItem> contact_row(const tessarin_app::commands::ContactEntry& entry) {
  if (entry.jid.empty()) return std::nullopt;
  ChatListItem row;
  row.chat_id = entry.jid;
  row.subtitle = entry.jid;
  row.chat_name = entry.display_name.empty() ? display_jid(entry.jid) : entry.display_name;
  row.title = row.chat_name;
  row.summary = entry.client_names;
  row.status_text = entry.status_text;
  row.photo = tessarin_data::db::avatar_normalization::preferred_avatar_url(entry.avatar_url);
  row.contact_presence_status = shown_presence(entry.presence);
  row.is_service = entry.is_service;
  row.supports_attention = entry.supports_attention;
  row.directory_key = ascii_lowered(row.title);
  return row;
}

// Gives no row without a room address, which is the key and also stands in for a missing name or
// subject.
std::optional<ChatListItem> group_row(const tessarin_app::commands::GroupEntry& entry) {
  if (entry.room_jid.empty()) return std::nullopt;
  ChatListItem row;
  row.chat_id = entry.room_jid;
  row.chat_name = entry.name.empty() ? entry.room_jid : entry.name;
  row.title = row.chat_name;
  // A pending join takes precedence, so an entry that is both pending and connected reads
  // "Joining...".
  row.subtitle = entry.join_pending ? "Joining..." : entry.connected ? "Joined" : "Not joined";
  row.summary = entry.subject.empty() ? entry.room_jid : entry.subject;
  row.photo = tessarin_data::db::avatar_normalization::preferred_avatar_url(entry.avatar_url);
  row.is_group = true;
  row.muc_connected = entry.connected;
  row.muc_syncing = entry.syncing;
  row.joining = entry.join_pending;
  row.directory_key = ascii_lowered(row.title);
  return row;
}

// Fills both summary and preview with the title of the last item, as update_channel_row does when
// it patches the row later. Channels are always candidates for the active list, unlike chats,
// where the closed flag decides.
ChatListItem channel_row(const tessarin_app::commands::ChannelEntry& entry) {
  ChatListItem row;
  row.chat_id = entry.channel_id;
  row.chat_name = entry.name;
  row.title = entry.name;
  row.subtitle = entry.subtitle;
  row.channel_description = entry.description;
  row.photo = tessarin_data::db::avatar_normalization::preferred_avatar_url(entry.avatar);
  row.summary = entry.last_item_title;
  row.preview = entry.last_item_title;
  row.unread_count = clamp_count(std::max<std::int64_t>(entry.unread_count, 0));
  row.last_message_timestamp = entry.last_item_ts;
  row.recency_ts = entry.last_item_ts;
  row.date = tessarin_core::format::local_hm(entry.last_item_ts);
  row.section = chat_list_section_now(false, entry.last_item_ts);
  row.is_channel = true;
  row.active_candidate = true;
  row.directory_key = ascii_lowered(row.title);
  return row;
}

// Returns a copy in which a group has no live room state, so chat_row gives it the subtitle "Not
// joined" until a live update says otherwise. One-to-one chats come through unchanged.
tessarin_core::models::XmppChat cached_chat_for_display(
    const tessarin_core::models::XmppChat& chat) {
  tessarin_core::models::XmppChat shown = chat;
  if (shown.is_group) {
    shown.room_join_pending = false;
    shown.muc_connected = false;
    shown.muc_syncing = false;
  }
  return shown;
}

// The list is flat: Qt asks for the children of a valid index too, and the answer must be 0.
int ChatListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  // An index from before a removal may point past the end, so the row is checked before rows_ is
  // accessed.
  if (!index.isValid() || index.parent().isValid() || index.row() < 0 ||
      index.row() >= static_cast<int>(rows_.size())) {
    return {};
  }
  return chat_list_role_value(rows_[static_cast<std::size_t>(index.row())], role - Qt::UserRole);
}

// Adds Qt::UserRole to each position, the reverse of the subtraction in data().
QHash<int, QByteArray> ChatListModel::roleNames() const {
  QHash<int, QByteArray> names;
  const auto& list = chat_list_role_names();
  for (std::size_t i = 0; i < list.size(); ++i)
    names.insert(Qt::UserRole + static_cast<int>(i), list[i]);
  return names;
}

// Searches from the front and returns the first match, or -1. Updates go through this lookup, so a
// chat id should occur once in a model.
int ChatListModel::find(std::string_view chat_id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].chat_id == chat_id) return static_cast<int>(i);
  }
  return -1;
}

// Qt requires the change to rows_ to lie between the begin and end calls, so that views see a
// matching row count. The position may equal the number of rows, which appends. modifying_ stays
// above zero while directly connected slots run, and as a counter it also copes with nested
// changes.
void ChatListModel::insert_row(int position, ChatListItem row) {
  ++modifying_;
  beginInsertRows({}, position, position);
  rows_.insert(rows_.begin() + position, std::move(row));
  endInsertRows();
  --modifying_;
}

void ChatListModel::remove_row(int position) {
  ++modifying_;
  beginRemoveRows({}, position, position);
  rows_.erase(rows_.begin() + position);
  endRemoveRows();
  --modifying_;
}

// Overwrites without moving, so the caller must know that the new row belongs in the same place.
// dataChanged carries no role list, which tells views that any role may have changed.
void ChatListModel::replace_row(int position, ChatListItem row) {
  ++modifying_;
  rows_[static_cast<std::size_t>(position)] = std::move(row);
  QModelIndex at = index(position);
  emit dataChanged(at, at);
  --modifying_;
}

// Brings one chat in the model into line with row: it is inserted, removed, moved, replaced or
// left alone, and the result says whether the model changed. With keep false, a chat that is
// absent is already in the wanted state. The row must not refer to an element of the model itself,
// because a move removes that element before inserting.
bool update_item_model(ChatListModel& model, const ChatListItem& row, bool keep,
                       ChatListCompare compare) {
  int at = model.find(row.chat_id);
  if (at < 0) {
    if (!keep) return false;
    model.insert_row(insertion_point(model, row, compare), row);
    return true;
  }
  if (!keep) {
    model.remove_row(at);
    return true;
  }
  const auto& rows = model.rows();
  // Comparing with the two neighbours is enough, as the other rows are already in order. The
  // bounds are tested first, so the first and the last row each have one comparison.
  bool misplaced =
      (at > 0 &&
       compare(row, rows[static_cast<std::size_t>(at - 1)]) == std::strong_ordering::less) ||
      (at + 1 < static_cast<int>(rows.size()) &&
       compare(row, rows[static_cast<std::size_t>(at + 1)]) == std::strong_ordering::greater);
  if (misplaced) {
    // The old row goes first, so the search runs over the other rows and its position fits the
    // shortened list. With times 300, 200 and 100, raising the last to 400 puts it before its
    // neighbour at 200, and it is reinserted at 0.
    model.remove_row(at);
    model.insert_row(insertion_point(model, row, compare), row);
    return true;
  }
  // If nothing visible differs, the model keeps its old row and sends no notification.
  if (shows_the_same(rows[static_cast<std::size_t>(at)], row)) return false;
  model.replace_row(at, row);
  return true;
}

// Makes the model hold exactly the chats in rows by single steps, so rows that stay the same are
// not reported to the views. An empty list of rows empties the model.
bool reconcile_sorted_model(ChatListModel& model, const std::vector<ChatListItem>& rows,
                            ChatListCompare compare) {
  std::unordered_set<std::string> wanted;
  for (const ChatListItem& row : rows) wanted.insert(row.chat_id);
  // The ids are gathered before anything is removed, since remove_row would invalidate the loop
  // over model.rows().
  std::vector<std::string> gone;
  for (const ChatListItem& row : model.rows()) {
    if (!wanted.contains(row.chat_id)) gone.push_back(row.chat_id);
  }
  bool changed = false;
  for (const std::string& id : gone) {
    int at = model.find(id);
    if (at < 0) continue;
    model.remove_row(at);
    changed = true;
  }
  // The compound assignment calls update_item_model for each row even after changed is true; a
  // short-circuiting || would skip the rest.
  for (const ChatListItem& row : rows) changed |= update_item_model(model, row, true, compare);
  return changed;
}

}  // namespace tessarin::gui
