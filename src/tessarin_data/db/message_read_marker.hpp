#pragma once

// Applying read markers (a chat marker, a reply to an own message) to the stored messages:
// who read them (`message_readers`) and the cumulative receipt levels, with the marker held
// when its anchor is not stored yet. Part of tessarin_data::db::inbound_effects.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/chat_boundary.hpp"
#include "tessarin_data/db/inbound_effects_reader.hpp"
#include "tessarin_data/db/message_receipt.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::inbound_effects {

using message::UpdatedReceipt;

// The `message_readers` values of one reader.
struct ReaderRow {
  std::string reader_id;
  std::string reader_name;
  std::optional<std::string> occupant_id;
  bool operator==(const ReaderRow&) const = default;
};

// The marker a reply makes: its sender read the replied message (receipt Read). A room
// message names an occupant reader (nick and occupant id), any other a contact. The marker
// borrows the message's texts.
ReadMarker read_marker_from(const tessarin_core::models::XmppMessage& reply);

// The row values of a reader: none for an empty nick or JID; an occupant without an occupant
// id gets the one last seen under its nick in the room, if any.
std::optional<ReaderRow> load_reader_row(SQLite::Database& db, const std::string& account,
                                         const std::string& chat_id, const Reader& reader);

// Records the reader (unless it is the account itself) on every sent own message of the chat
// up to the anchor, raises their receipts, and holds the marker when its anchor is missing.
// The rows raised.
std::vector<UpdatedReceipt> apply_read_marker(SQLite::Database& db, const std::string& account,
                                              const ReadMarker& marker, std::int64_t now);
rt::Task<base::Result<std::vector<UpdatedReceipt>>> apply_read_marker(Pool pool,
                                                                      std::string account,
                                                                      ReadMarker marker);

// A received reply to an own message marks it, and the own messages before it, read by the
// reply's sender. The rows raised.
std::vector<UpdatedReceipt> apply_reply_read(SQLite::Database& db, const std::string& account,
                                             const tessarin_core::models::XmppMessage& message,
                                             std::int64_t now);
rt::Task<base::Result<std::vector<UpdatedReceipt>>> apply_reply_read(
    Pool pool, std::string account, tessarin_core::models::XmppMessage message);

// A displayed marker of the user (another device's read position, the own marker back from a
// room, one carried by an encrypted message): moves the chat's read boundary to the marked
// message, or, while that message is not stored, holds the marker as the chat's pending one
// (the newest wins) and gives none.
std::optional<chat::ReadBoundaryUpdate> apply_displayed_boundary(SQLite::Database& db,
                                                                 const std::string& account,
                                                                 const std::string& chat_id,
                                                                 const std::string& marker_id);
rt::Task<base::Result<std::optional<chat::ReadBoundaryUpdate>>> apply_displayed_boundary(
    Pool pool, std::string account, std::string chat_id, std::string marker_id);

}  // namespace tessarin_data::db::inbound_effects
