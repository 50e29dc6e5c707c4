#pragma once

// Receipt levels of own messages (None < Sent < Delivered < Read): a read marker raises every
// sent own message of its chat up to its anchor and never lowers one; a marker whose anchor is
// not stored yet is held in `pending_read_markers` until it is. Part of
// tessarin_data::db::message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/models/message_updates.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message {

using tessarin_core::enums::ReadReceipt;
using tessarin_core::models::XmppMessage;

// One row whose receipt was raised.
struct UpdatedReceipt {
  std::string uid;
  std::string chat_id;

  // The event payload; none when the chat id is no chat id.
  std::optional<tessarin_core::models::MessageReceiptUpdate> into_update(ReadReceipt receipt) const;
  bool operator==(const UpdatedReceipt&) const = default;
};

// One held marker that was applied.
struct AppliedPendingReadMarker {
  ReadReceipt receipt = ReadReceipt::None;
  std::string marker_id;
  std::vector<UpdatedReceipt> raised;
  bool operator==(const AppliedPendingReadMarker&) const = default;
};

// The time of the chat's anchor row (uid, or non-empty stanza or origin id equal to the id).
std::optional<std::int64_t> read_receipt_anchor_ts(SQLite::Database& db, const std::string& account,
                                                   const std::string& chat_id,
                                                   const std::string& marker_id);
bool read_receipt_anchor_exists(SQLite::Database& db, const std::string& account,
                                const std::string& chat_id, const std::string& marker_id);

// Raises the chat's outgoing, sent rows not later than the anchor whose level is lower than
// `receipt`; the raised rows (none when the anchor is not stored).
std::vector<UpdatedReceipt> update_read_receipt_cumulative(SQLite::Database& db,
                                                           const std::string& account,
                                                           const std::string& chat_id,
                                                           const std::string& marker_id,
                                                           ReadReceipt receipt);
rt::Task<base::Result<std::vector<UpdatedReceipt>>> update_read_receipt_cumulative(
    Pool pool, std::string account, std::string chat_id, std::string marker_id,
    ReadReceipt receipt);

// A delivery receipt from the contact of `chat_id`: raises the chat's outgoing rows that carry
// the id to `receipt` when they are lower (Read never falls back to Delivered); incoming rows
// and rows of other chats are never touched. The rows raised.
std::vector<UpdatedReceipt> update_read_receipt(SQLite::Database& db, const std::string& account,
                                                const std::string& chat_id,
                                                const std::string& message_id, ReadReceipt receipt);
rt::Task<base::Result<std::vector<UpdatedReceipt>>> update_read_receipt(Pool pool,
                                                                        std::string account,
                                                                        std::string chat_id,
                                                                        std::string message_id,
                                                                        ReadReceipt receipt);

// Holds a marker; a held one for the same id keeps the higher level. Restarts its age.
void store_pending_read_marker(SQLite::Database& db, const std::string& account,
                               const std::string& chat_id, const std::string& marker_id,
                               ReadReceipt receipt, std::int64_t now);
// Applies the held markers of a newly stored message's candidate ids, in order; a held row
// rewritten meanwhile by a newer marker stays held.
std::vector<AppliedPendingReadMarker> resolve_pending_read_markers_for_message(
    SQLite::Database& db, const std::string& account, const XmppMessage& message);
rt::Task<base::Result<std::vector<AppliedPendingReadMarker>>>
resolve_pending_read_markers_for_message(Pool pool, std::string account, XmppMessage message);
// Deletes held markers written before `cutoff`.
int prune_pending_read_markers(SQLite::Database& db, const std::string& account,
                               std::int64_t cutoff);
rt::Task<base::Result<int>> prune_pending_read_markers(Pool pool, std::string account,
                                                       std::int64_t cutoff);

}  // namespace tessarin_data::db::message
