/*
 * Turns read markers and replies into stored read state. apply_reply_read checks that a reply
 * answers an own message, builds a marker from it and hands it to apply_read_marker, which records
 * the reader, raises the receipts and holds the marker when the marked message is not stored.
 * Displayed markers of the user take a separate path that moves the chat's read boundary. The Pool
 * overloads run the synchronous versions as pool jobs that own copies of their arguments.
 */
#include "tessarin_data/db/message_read_marker.hpp"

#include <utility>

#include "tessarin_core/time.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::inbound_effects {

using tessarin_core::enums::ReadReceipt;
using tessarin_core::models::ChatId;
using tessarin_core::models::parse_jid;
using tessarin_core::models::XmppMessage;

namespace {

// The user's own nick in the room; empty when none.
std::string own_room_nick(SQLite::Database& db, const std::string& account,
                          const std::string& chat_id) {
  // Two fallbacks are needed: the inner one covers a chat row whose nick is NULL, the outer one a
  // chat that has no row.
  return sql::first(
             db, "SELECT room_nick FROM chats WHERE account = ?1 AND id = ?2",
             [](SQLite::Statement& row) {
               return sql::optional_text(row, 0).value_or(std::string());
             },
             account, chat_id)
      .value_or(std::string());
}

void store_reader_cumulative(SQLite::Database& db, const std::string& account,
                             const std::string& chat_id, const std::string& marker_id,
                             const ReaderRow& reader) {
  if (reader.reader_id.empty()) return;
  // Compared by bare JID, so with account me@x a marker from me@x/laptop is skipped too. An id
  // that does not parse as a JID cannot be the account and is recorded.
  if (auto jid = parse_jid<xmpp::Jid>(reader.reader_id); jid && jid->to_bare().str() == account) {
    return;
  }
  // The anchor's time is the upper limit for the insert below; without it no reader row is
  // written.
  auto anchor = message::read_receipt_anchor_ts(db, account, chat_id, marker_id);
  if (!anchor) return;
  const std::string occupant_id = reader.occupant_id.value_or(std::string());
  // Writes one row per sent own message up to the anchor, whatever its receipt level, so a second
  // reader of a message already Read is still recorded. The key is the occupant id when known,
  // else the reader id; a reader who returns under a new nick with the same occupant id therefore
  // updates the old rows. SQLite needs the SELECT's WHERE ahead of ON CONFLICT, or it could take
  // ON for a join condition.
  sql::execute(db,
               "INSERT INTO message_readers (account, chat_id, message_uid, reader_key, reader_id,"
               " reader_name, occupant_id) SELECT ?1, ?2, uid, ?4, ?5, ?6, ?7 FROM messages"
               " WHERE account = ?1 AND chat_id = ?2 AND is_outgoing = 1"
               " AND send_status = 'None' AND ts <= ?3"
               " ON CONFLICT (account, chat_id, message_uid, reader_key) DO UPDATE SET"
               " reader_id = excluded.reader_id, reader_name = excluded.reader_name,"
               " occupant_id = excluded.occupant_id",
               account, chat_id, *anchor, occupant_id.empty() ? reader.reader_id : occupant_id,
               reader.reader_id, reader.reader_name, occupant_id);
}

}  // namespace

ReadMarker read_marker_from(const XmppMessage& reply) {
  const std::string_view sender = reply.sender_str();
  if (reply.kind != "groupchat") {
    return {Reader::contact(sender, reply.sender_name), ReadReceipt::Read, reply.chat_id.str(),
            reply.reply_to_id};
  }
  // In a room the reader is the occupant's nick (the resource of its full JID).
  const auto nick = reply.sender_id ? reply.sender_id->nick() : std::nullopt;
  // Without a nick the whole sender text stands in for it; if that is empty as well,
  // load_reader_row gives no row and no reader is stored.
  return {Reader::occupant(nick.value_or(std::string(sender)), reply.occupant_id),
          ReadReceipt::Read, reply.chat_id.str(), reply.reply_to_id};
}

std::optional<ReaderRow> load_reader_row(SQLite::Database& db, const std::string& account,
                                         const std::string& chat_id, const Reader& reader) {
  if (const auto* occupant = std::get_if<Reader::Occupant>(&reader.value)) {
    if (occupant->nick.empty()) return std::nullopt;
    std::optional<std::string> id = occupant->occupant_id;
    // Looked up only when the reader carries no id at all. For example, nick ann last seen as
    // occ-ann gets the key occ-ann and so meets the rows written when the id was known.
    if (!id) id = muc::load_occupant_id_for_nick(db, account, chat_id, occupant->nick);
    return ReaderRow{chat_id + "/" + occupant->nick, occupant->nick, std::move(id)};
  }
  const auto& contact = std::get<Reader::Contact>(reader.value);
  if (contact.jid.empty()) return std::nullopt;
  return ReaderRow{contact.jid, contact.name, std::nullopt};
}

std::vector<UpdatedReceipt> apply_read_marker(SQLite::Database& db, const std::string& account,
                                              const ReadMarker& marker, std::int64_t now) {
  const std::string chat_id(marker.chat_id);
  const std::string marker_id(marker.marker_id);
  // Only a Read marker names a reader; a Delivered one goes straight to the receipts.
  if (marker.receipt == ReadReceipt::Read && marker.reader) {
    if (auto row = load_reader_row(db, account, chat_id, *marker.reader)) {
      store_reader_cumulative(db, account, chat_id, marker_id, *row);
    }
  }
  // An empty result has two meanings: the anchor is missing, or all rows in range already have
  // this level. The anchor check after it tells them apart, so a marker that merely changes
  // nothing is not held.
  auto raised =
      message::update_read_receipt_cumulative(db, account, chat_id, marker_id, marker.receipt);
  if (!raised.empty()) return raised;
  if (message::read_receipt_anchor_exists(db, account, chat_id, marker_id)) return {};
  message::store_pending_read_marker(db, account, chat_id, marker_id, marker.receipt, now);
  // The marker is already held at this point, so an unparsable chat id only gives up the immediate
  // retry.
  auto chat = parse_jid<ChatId>(chat_id);
  if (!chat) return {};
  // The anchor may have been stored, and its held markers flushed, since the first look.
  if (!message::read_receipt_anchor_exists(db, account, chat_id, marker_id)) return {};
  std::vector<UpdatedReceipt> out;
  for (auto& applied : message::resolve_pending_read_markers_for_message(
           db, account, XmppMessage{.id = marker_id, .chat_id = std::move(*chat)})) {
    for (auto& row : applied.raised) out.push_back(std::move(row));
  }
  return out;
}

std::vector<UpdatedReceipt> apply_reply_read(SQLite::Database& db, const std::string& account,
                                             const XmppMessage& message, std::int64_t now) {
  // The checks on the message's own fields come first and spare the two database reads for
  // ordinary messages.
  if (message.is_outgoing || message.reply_to_id.empty()) return {};
  const std::string nick = own_room_nick(db, account, message.chat_id.str());
  // The own nick is passed along because in a room an own message may be known by nick rather than
  // by account.
  if (!message::message_is_from_me(db, account, nick, message.reply_to_id)) return {};
  return apply_read_marker(db, account, read_marker_from(message), now);
}

rt::Task<base::Result<std::vector<UpdatedReceipt>>> apply_read_marker(Pool pool,
                                                                      std::string account,
                                                                      ReadMarker marker) {
  // The marker only borrows its chat and marker ids, and the job may run after the caller's texts
  // are gone. The ids are therefore captured as strings, and a new marker is built over them
  // inside the job.
  return message::detail::on_pool(
      pool, [account = std::move(account), reader = marker.reader, receipt = marker.receipt,
             chat_id = std::string(marker.chat_id),
             marker_id = std::string(marker.marker_id)](SQLite::Database& db) {
        // The time is read when the job runs, so a held marker's age does not include the wait for
        // the pool.
        return apply_read_marker(db, account, ReadMarker{reader, receipt, chat_id, marker_id},
                                 tessarin_core::time::now_unix());
      });
}

rt::Task<base::Result<std::vector<UpdatedReceipt>>> apply_reply_read(Pool pool, std::string account,
                                                                     XmppMessage message) {
  // The whole message moves into the job, because the marker made from it there borrows its texts.
  return message::detail::on_pool(
      pool, [account = std::move(account), message = std::move(message)](SQLite::Database& db) {
        return apply_reply_read(db, account, message, tessarin_core::time::now_unix());
      });
}

std::optional<chat::ReadBoundaryUpdate> apply_displayed_boundary(SQLite::Database& db,
                                                                 const std::string& account,
                                                                 const std::string& chat_id,
                                                                 const std::string& marker_id) {
  // The two steps run in one job with the lookup first, so a marker is held only after applying it
  // gave no update.
  auto update = chat::apply_displayed_marker(db, account, chat_id, marker_id);
  // An empty id could never be applied; held, it would only displace a real pending marker.
  if (!update && !marker_id.empty()) chat::hold_displayed_marker(db, account, chat_id, marker_id);
  return update;
}

rt::Task<base::Result<std::optional<chat::ReadBoundaryUpdate>>> apply_displayed_boundary(
    Pool pool, std::string account, std::string chat_id, std::string marker_id) {
  return message::detail::on_pool(pool, [account = std::move(account), chat_id = std::move(chat_id),
                                         marker_id = std::move(marker_id)](SQLite::Database& db) {
    return apply_displayed_boundary(db, account, chat_id, marker_id);
  });
}

}  // namespace tessarin_data::db::inbound_effects
