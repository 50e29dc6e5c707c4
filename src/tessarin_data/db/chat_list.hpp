#pragma once

// The chat list: every chat record comes from one query over `chats` (with the roster, the
// service flags, the bookmarks, pins, encryption modes, presence and the chat's newest
// message), followed by placeholders for autojoin bookmarks that have no chat row yet; and the
// plain writes of chat rows (closing, removing, pins, drafts, notification settings). Part of
// tessarin_data::db::chat. Nothing is cached here: the chat-state cache keeps the list.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_data/db/pool.hpp"

struct sqlite3_stmt;

namespace tessarin_data::db::chat {

using tessarin_core::models::XmppChat;

// The chat list query's select list and joins; a suffix (WHERE ... ORDER BY ...) follows it.
extern const char* const CHAT_LIST_QUERY;

// The record of the current row of a statement selected with CHAT_LIST_QUERY; none when its id
// is no JID. The presence columns may be missing (Offline, no summary, false); the others must
// be there.
std::optional<XmppChat> row_to_chat(sqlite3_stmt* row);
// The placeholder record of an autojoin bookmark without a chat row, from a row of `room_jid`,
// `nick`, `name`; none when the room is no JID.
std::optional<XmppChat> row_to_pending_autojoin_room(sqlite3_stmt* row);

// The account's open chats (pinned first, then newest first with no time as 0, then by id),
// then the placeholders of its autojoin bookmarks without a chat row (by room), with photos.
// Rows whose id is no JID are left out. Fails whole.
rt::Task<base::Result<std::vector<XmppChat>>> load_chats(Pool pool, std::string account);
// One chat, closed ones too; without a row, the placeholder of its autojoin bookmark. A row
// whose id is no JID gives none, without the bookmark.
rt::Task<base::Result<std::optional<XmppChat>>> load_chat(Pool pool, std::string account,
                                                          std::string chat_id);
rt::Task<base::Result<std::vector<XmppChat>>> load_pending_autojoin_rooms(Pool pool,
                                                                          std::string account);
rt::Task<base::Result<std::optional<XmppChat>>> load_pending_autojoin_room(Pool pool,
                                                                           std::string account,
                                                                           std::string room_jid);

// Gives each record the file URL of its avatar, or none: two lookups of many JIDs, contacts
// and rooms first, then the occupants of private chats. Fails when either fails.
rt::Task<base::Result<void>> fill_avatars(Pool pool, std::string account,
                                          std::vector<XmppChat>& chats);

// Writes to an existing row; nothing happens without one.
rt::Task<base::Result<void>> set_closed(Pool pool, std::string account, std::string chat_id,
                                        bool closed);
rt::Task<base::Result<std::unordered_set<std::string>>> load_closed_chat_ids(Pool pool,
                                                                             std::string account);
// Deletes the chat's row and its archive sync entry together; its messages, pins, encryption
// mode and read markers stay.
rt::Task<base::Result<void>> remove_chat(Pool pool, std::string account, std::string chat_id);
// A pin may exist for a chat without a row (a bookmarked room).
rt::Task<base::Result<void>> set_pinned(Pool pool, std::string account, std::string chat_id,
                                        bool pinned);
// Creates the row when missing; the empty text stores no draft (NULL).
rt::Task<base::Result<void>> set_draft(Pool pool, std::string account, std::string chat_id,
                                       std::string draft);
rt::Task<base::Result<std::optional<std::string>>> load_draft(Pool pool, std::string account,
                                                              std::string chat_id);
// None stores the default (NULL).
rt::Task<base::Result<void>> set_notification_setting(
    Pool pool, std::string account, std::string chat_id,
    std::optional<tessarin_core::enums::NotificationSetting> setting);

struct ChatUnread {
  std::string chat_id;
  std::int64_t unread_count = 0;
  bool has_mention = false;
  bool operator==(const ChatUnread&) const = default;
};
// The account's chats with unread messages.
rt::Task<base::Result<std::vector<ChatUnread>>> unread_counts(Pool pool, std::string account);

}  // namespace tessarin_data::db::chat
