#pragma once

// The chat list (`chats`): the unread recount, the display name of a private chat with a room
// occupant, the repair pass that derives every chat's row from its messages again, and the
// reads of the inbound stanza context. The rest of tessarin_data::db::chat, by concern:
// chat_list.hpp (the chat records and plain row writes), chat_flags.hpp (session flags),
// chat_metadata.hpp (room nicknames and metadata), chat_boundary.hpp (the read boundary) and
// chat_record.hpp (recording chats from messages).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::chat {

struct UnreadCount {
  std::int64_t count = 0;
  bool has_mention = false;
};

// Counts the chat's incoming, top-level, non-feedback messages newer than its `last_read_ts`
// (0 without a row) and not marked "Read"; stores the count as `unread_count`, clears
// `has_mention` when it is 0, and reads the flag back (false without a row). The statements
// commit one by one.
rt::Task<base::Result<UnreadCount>> recount_unread(Pool pool, std::string account,
                                                   std::string chat_id);

// The name of a private chat with a room occupant: for an occupant chat id that is not a group
// chat, looks up the room's row: none gives the empty text; a group chat gives "nick (label)",
// the label being the room row's name, else the bookmark's, else the room's JID; a room row
// that is not a group chat gives its label as read. Every other chat gives the empty text
// without a query.
rt::Task<base::Result<std::string>> whisper_chat_name(Pool pool, std::string account,
                                                      tessarin_core::models::ChatId chat_id,
                                                      bool is_group);

// Derives the chat's row from its newest top-level, non-feedback message: creates the row when
// missing, sets its preview and group flag, gives a private occupant chat its whisper name when
// its stored name is empty or its id, and recounts its unread messages. `chat_id` is the id as
// the messages store it, bound in every statement, so that the row found or made is the one
// the messages belong to; `parsed` is that id parsed.
rt::Task<base::Result<void>> refresh_chat_from_messages(Pool pool, std::string account,
                                                        std::string chat_id,
                                                        tessarin_core::models::ChatId parsed,
                                                        bool is_group);

// For every account, refreshes every chat that has a top-level, non-feedback message, in
// ascending order of chat id; chat ids that are not JIDs are skipped. A chat whose row already
// holds what its refresh would write is not written. No transaction encloses it: the first
// error ends it with the chats before it refreshed.
rt::Task<base::Result<void>> repair_account_scoped_chats(Pool pool);

// The reads of the inbound stanza context, run on a connection the caller holds (inside a
// pool's run()); they throw SQLite::Exception.

// Whether the account's chat `id` is a group chat; none when there is no such chat.
std::optional<bool> chat_is_group(SQLite::Database& db, std::string_view account,
                                  std::string_view id);
// The same on the pool: false when there is no such chat.
rt::Task<base::Result<bool>> chat_is_group(Pool pool, std::string account, std::string chat_id);

// The chat id under which a one-to-one conversation with `full_jid` is kept: the full JID
// when a chat is already kept under it or when `bare_jid` is a stored group chat (a private
// chat with an occupant), else the bare JID.
std::string normalized_direct_chat_id(SQLite::Database& db, std::string_view account,
                                      std::string_view full_jid, std::string_view bare_jid);

}  // namespace tessarin_data::db::chat
