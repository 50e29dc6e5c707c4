#pragma once

// The rows of the chat list screen and how its list models reach a new state. One row type,
// `ChatListItem`, serves the active chats, the directory and the contacts picker; the list model
// announces every single-row insertion, removal, move (a removal and an insertion) and in-place
// change, and is never reset. Part of the module tessarin::gui::chat_list.
//
//   ChatListItem row = chat_row(chat);                       // from an XmppChat
//   update_item_model(model, row, /*keep=*/true, &compare_active_items);
//   reconcile_sorted_model(model, sorted_rows, &compare_directory_items);
//
// Texts are UTF-8; they become QStrings only in the model's data(). Everything here runs on the
// GUI thread.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_app/commands/messages/channels.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"

namespace tessarin::gui {

struct ChatListItem {
  // The 33 roles, in role order.
  std::string chat_id;
  std::string chat_name;
  std::string title;
  std::string subtitle;
  std::string summary;
  std::string status_text;
  std::string photo;
  bool is_group = false;
  bool is_channel = false;
  bool is_service = false;
  bool encrypted = false;
  bool muc_connected = false;
  bool muc_syncing = false;
  int contact_presence_status = 0;
  bool receives_presence = false;
  std::string channel_description;
  bool joining = false;
  int unread_count = 0;
  bool has_mention = false;
  bool pinned = false;
  std::string section;
  std::string date;
  int read_receipt = 0;
  int send_status = 0;
  bool has_draft = false;
  std::string draft;
  std::string preview;
  std::string preview_sender_name;
  bool preview_is_outgoing = false;
  bool preview_is_reply = false;
  bool supports_attention = false;
  bool initial_history_syncing = false;
  std::int64_t last_message_timestamp = 0;

  // Kept with the row, never shown.
  // Key of the active ordering; the store never moves it backwards.
  std::int64_t recency_ts = 0;
  // The message the preview shows; receipts and status patches must name it.
  std::string last_message_id;
  // The title with ASCII letters lowered: key of the directory ordering.
  std::string directory_key;
  // When the chat first reached the store: tie-break of the active ordering.
  std::uint32_t arrival_seq = 0;
  bool last_message_outgoing = false;
  // False for a closed chat: it stays stored but is not listed.
  bool active_candidate = false;

  bool operator==(const ChatListItem&) const = default;
};

inline constexpr int kChatListRoleCount = 33;

// The role names in role order; role i is Qt::UserRole + i.
const std::vector<QByteArray>& chat_list_role_names();

using ChatListCompare = std::strong_ordering (*)(const ChatListItem&, const ChatListItem&);

// Pinned first, then by recency.
std::strong_ordering compare_active_items(const ChatListItem& a, const ChatListItem& b);
// Newer recency_ts first, then earlier arrival, then chat id bytes.
std::strong_ordering compare_active_items_by_recency(const ChatListItem& a, const ChatListItem& b);
// By directory key, then chat id bytes.
std::strong_ordering compare_directory_items(const ChatListItem& a, const ChatListItem& b);

// The preview text of a message: deletion texts, the view-once text, the text without its
// leading quotations, or the placeholder of its type.
std::string preview_line(tessarin_core::enums::MessageType type, std::string_view text,
                         bool retracted, std::string_view retracted_by);

// Whether the trimmed query, ASCII letters lowered, is in one of the row's shown texts.
bool search_matches(const ChatListItem& row, std::string_view query);

// ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lowered(std::string_view text);

// The section key for a row at the current local time.
std::string chat_list_section_now(bool pinned, std::int64_t timestamp);

// A signed 64-bit count as shown: kept when it fits in 32 bits, else 0.
int clamp_count(std::int64_t count);

// The row of a chat, without its arrival number.
ChatListItem chat_row(const tessarin_core::models::XmppChat& chat);

// The directory rows of snapshot entries; a contact or group without an id gives none.
std::optional<ChatListItem> contact_row(const tessarin_app::commands::ContactEntry& entry);
std::optional<ChatListItem> group_row(const tessarin_app::commands::GroupEntry& entry);
ChatListItem channel_row(const tessarin_app::commands::ChannelEntry& entry);

// A chat read from the start-up cache as it is shown: a group is not joined, syncing or joining.
tessarin_core::models::XmppChat cached_chat_for_display(
    const tessarin_core::models::XmppChat& chat);

// A list model over a vector of rows.
class ChatListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<ChatListItem>& rows() const { return rows_; }
  // The index of the first row with this chat id, or -1.
  int find(std::string_view chat_id) const;
  void insert_row(int position, ChatListItem row);
  void remove_row(int position);
  // Replaces the row in place: one dataChanged.
  void replace_row(int position, ChatListItem row);
  // Whether a change of this model is under way (between its begin and end notifications).
  bool modifying() const { return modifying_ > 0; }

 private:
  std::vector<ChatListItem> rows_;
  int modifying_ = 0;
};

// Puts one row where `compare` wants it, or takes it out when `keep` is false. True when the
// model changed; an equal row at the right place changes nothing.
bool update_item_model(ChatListModel& model, const ChatListItem& row, bool keep,
                       ChatListCompare compare);

// Turns the model into the given rows (sorted by `compare`) with single-row changes. True when
// the model changed.
bool reconcile_sorted_model(ChatListModel& model, const std::vector<ChatListItem>& rows,
                            ChatListCompare compare);

}  // namespace tessarin::gui
