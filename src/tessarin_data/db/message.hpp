#pragma once

// The message store: the `messages` table and the tables beside it. Every received, sent,
// archived and locally generated message is one row; the operations are split by concern:
// message_row (row mapping), message_lookup (insert, lookups, history pages), message_queue
// (send queue), message_correction (corrections and retractions), message_attachment,
// message_receipt and message_read_marker (receipts and readers), message_reaction and
// message_translation. The store holds no state: everything lives in the rows.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/message_attachment.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/message_receipt.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message {

// The newest message of one chat.
struct LastMessageRow {
  std::string chat_id;
  std::string uid;
  std::string body;
  std::int64_t ts = 0;
};

// For every chat (never the empty chat id) of the account with at least one top-level
// (`attached_to` empty), non-feedback message: one such message with the greatest `ts` (one row per
// chat even when several share that time), in no promised order. Writes nothing.
rt::Task<base::Result<std::vector<LastMessageRow>>> last_message_per_chat(Pool pool,
                                                                          std::string account);
// The same on a connection the caller holds; throws SQLite::Exception.
std::vector<LastMessageRow> last_message_per_chat(SQLite::Database& db, const std::string& account);

}  // namespace tessarin_data::db::message
