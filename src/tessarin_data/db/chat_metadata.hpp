#pragma once

// What the chat row knows about a room: the user's own nickname in it, its name, subject,
// description, title and slow-mode delay. Metadata writes never erase a stored value with an
// empty one and never turn a group chat back into a one-to-one chat. Part of
// tessarin_data::db::chat.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/room.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::chat {

// The stored metadata of one chat; texts are none when NULL or empty.
struct StoredChatMetadata {
  std::optional<std::string> name;
  bool is_group = false;
  std::optional<std::string> room_nick;
  std::optional<std::string> room_subject;
  std::optional<std::string> room_description;
  std::optional<std::string> room_title;
  std::int64_t time_between_sends = 0;
  bool operator==(const StoredChatMetadata&) const = default;
};

// The nickname stored on the room's group row; none when empty.
rt::Task<base::Result<std::optional<std::string>>> room_nick_for_chat(Pool pool,
                                                                      std::string account,
                                                                      std::string room);
// The row's nickname, else the room bookmark's when it is not blank.
rt::Task<base::Result<std::optional<std::string>>> persisted_room_nick_for_chat(Pool pool,
                                                                                std::string account,
                                                                                std::string room);
// Every room's nickname: the group row's where it is not blank, else the bookmark's.
rt::Task<base::Result<std::map<std::string, std::string>>> load_persisted_room_nicks(
    Pool pool, std::string account);
// Records the user's nickname on an existing group row (none is created).
rt::Task<base::Result<void>> set_room_nick(Pool pool, std::string account, std::string room,
                                           std::string nick);

rt::Task<base::Result<std::optional<StoredChatMetadata>>> load_stored_chat_metadata(
    Pool pool, std::string account, std::string chat_id);
// Stores the record's name, group flag, nickname, subject, description and title, creating the
// row when missing; empty values keep the stored ones. Whether the stored metadata changed
// (always for a new row).
rt::Task<base::Result<bool>> upsert_chat_metadata(Pool pool, std::string account,
                                                  tessarin_core::models::XmppChat chat);
// The room's service discovery information on its existing row, texts trimmed: the name also
// as title, empty texts and an unknown slow-mode delay keep the stored values.
rt::Task<base::Result<void>> set_muc_room_info(Pool pool, std::string account, std::string room,
                                               tessarin_core::models::MucRoomInfo info);
// The subject as given, the empty one too.
rt::Task<base::Result<void>> set_muc_subject(Pool pool, std::string account, std::string room,
                                             std::string subject);

struct SlowModeState {
  // Seconds between two messages with a body; 0 without delay or without a group row.
  std::int64_t time_between_sends = 0;
  // The time of the user's newest outgoing message with a body in the chat.
  std::optional<std::int64_t> last_outgoing_ts;
  bool operator==(const SlowModeState&) const = default;
};
rt::Task<base::Result<SlowModeState>> slow_mode_state(Pool pool, std::string account,
                                                      std::string room);

}  // namespace tessarin_data::db::chat
