#pragma once

// Recording a chat from a stored message: the chat row is made when missing, named, given the
// message as its preview when it is the newest, its mention flag raised by a new message that
// mentions the user in a room, and its unread count recomputed from the messages. Publishing the
// changed chat is the caller's. Part of tessarin_data::db::chat.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::chat {

struct ChatRecordOutcome {
  std::int64_t unread_count = 0;
  // The count differs from the stored one; for a new row, it is not 0.
  bool unread_changed = false;
  bool has_mention = false;
  // The row was made by this call.
  bool created = false;
  bool operator==(const ChatRecordOutcome&) const = default;
};

// Records the message in the row of its chat (`message.chat_id`). `is_group` none decides the
// group flag from the sender: a raw-text sender (a nick) is a room's, a JID sender is not, and
// no sender leaves the stored flag (0 for a new row). Only a message that `count_as_new`, is
// incoming, not read and has a time can raise the mention flag. A client feedback notice only
// makes a missing row, without preview, and reports the stored counts otherwise. The statements
// commit one by one.
rt::Task<base::Result<ChatRecordOutcome>> record_chat_from_message(
    Pool pool, std::string account, tessarin_core::models::XmppMessage message,
    std::optional<bool> is_group, bool count_as_new);

// On the caller's connection; throws SQLite::Exception.
ChatRecordOutcome record_chat_from_message(SQLite::Database& db, const std::string& account,
                                           const tessarin_core::models::XmppMessage& message,
                                           std::optional<bool> is_group, bool count_as_new);

}  // namespace tessarin_data::db::chat
