#pragma once

// The messages table (`messages`), as far as the storage engine's repair pass reads it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message {

// The newest message of one chat.
struct LastMessageRow {
  std::string chat_id;
  std::string uid;
  std::string body;
  std::int64_t ts = 0;
};

// For every chat of the account with at least one top-level (`attached_to` empty), non-feedback
// message: one such message with the greatest `ts` (one row per chat even when several share
// that time), in no promised order. Writes nothing.
rt::Task<base::Result<std::vector<LastMessageRow>>> last_message_per_chat(Pool pool,
                                                                          std::string account);
// The same on a connection the caller holds; throws SQLite::Exception.
std::vector<LastMessageRow> last_message_per_chat(SQLite::Database& db, const std::string& account);

}  // namespace tessarin_data::db::message
