#pragma once

// The read boundary of a chat (`last_read_ts`): a displayed marker moves it forward to the
// marked message's time, marks the incoming messages up to it read and recounts the unread
// messages. A marker that names a message not stored yet waits in `mds_displayed`, one per
// chat, until the message is. Part of tessarin_data::db::chat. Nothing is published here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::chat {

struct ReadBoundaryUpdate {
  std::int64_t unread_count = 0;
  // The top-level messages this marker made read, in the order the database gave them.
  std::vector<std::string> read_uids;
  bool has_mention = false;
  bool operator==(const ReadBoundaryUpdate&) const = default;
};

// Applies a displayed marker naming a message by its uid, stanza id or origin id; none, and
// nothing written, when no such message (client feedback aside) is stored in the chat. The
// boundary never moves back. The statements commit one by one.
std::optional<ReadBoundaryUpdate> apply_displayed_marker(SQLite::Database& db,
                                                         const std::string& account,
                                                         const std::string& chat_id,
                                                         const std::string& marker_id);
rt::Task<base::Result<std::optional<ReadBoundaryUpdate>>> apply_displayed_marker(
    Pool pool, std::string account, std::string chat_id, std::string marker_id);

// Whether a displayed marker of the chat waits for its message.
rt::Task<base::Result<bool>> has_pending_displayed_marker(Pool pool, std::string account,
                                                          std::string chat_id);

// Holds the marker as the chat's pending one, in place of any earlier one.
void hold_displayed_marker(SQLite::Database& db, const std::string& account,
                           const std::string& chat_id, const std::string& marker_id);

// Applies the chat's pending marker once its message is stored, and then forgets it; none when
// nothing is pending or its message is still missing (it stays pending).
std::optional<ReadBoundaryUpdate> flush_pending_mds_for_chat(SQLite::Database& db,
                                                             const std::string& account,
                                                             const std::string& chat_id);
rt::Task<base::Result<std::optional<ReadBoundaryUpdate>>> flush_pending_mds_for_chat(
    Pool pool, std::string account, std::string chat_id);

}  // namespace tessarin_data::db::chat
