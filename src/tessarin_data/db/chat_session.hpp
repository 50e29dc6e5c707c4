#pragma once

// The chat rows as a live session sees them: the group-chat session flags (muc_connected,
// muc_syncing, room_join_pending, archive_syncing), which mean something only for a live
// stream; the own nickname of each room; closed chats; and one chat read back for its event.
// Part of tessarin_data::db::chat.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::chat {

// Clears the four session flags on every chat of the account.
rt::Task<base::Result<void>> reset_session_flags(Pool pool, std::string account);
// The group chats of the account marked connected.
rt::Task<base::Result<std::vector<std::string>>> load_connected_muc_ids(Pool pool,
                                                                        std::string account);
// Sets muc_syncing of the chat when it differs; true when the row changed.
rt::Task<base::Result<bool>> set_muc_syncing(Pool pool, std::string account, std::string id,
                                             bool syncing);
// The ids of the account's closed chats.
rt::Task<base::Result<std::set<std::string>>> load_closed_chat_ids(Pool pool, std::string account);
// The own nickname in each group chat: the chat row's when it is not blank, else the
// bookmark's when that is not blank. Either read failing fails the whole.
rt::Task<base::Result<std::map<std::string, std::string>>> load_persisted_room_nicks(
    Pool pool, std::string account);
// The nickname stored on the group chat's row; none without a row or a nickname.
rt::Task<base::Result<std::optional<std::string>>> room_nick_for_chat(Pool pool,
                                                                      std::string account,
                                                                      std::string room);
// The chat as its row holds it; none without a row or when its id is no JID. Only the row's
// own columns are read (name, group flag, counters, last message, draft, room texts and flags,
// closed); what other tables add to a chat record keeps its default.
rt::Task<base::Result<std::optional<tessarin_core::models::XmppChat>>> load_chat(
    Pool pool, std::string account, std::string id);

}  // namespace tessarin_data::db::chat
