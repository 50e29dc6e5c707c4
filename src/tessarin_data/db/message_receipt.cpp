/*
 * Keeps the receipt levels of own messages and the table of held read markers. A marker id is
 * resolved to the time of its anchor row, and that time together with a rank comparison selects
 * the rows to raise. Markers without an anchor are held, then applied and deleted once a message
 * carrying the id is stored, or pruned by age. Resolving has to follow the insert of the message,
 * since raising looks the anchor up in the messages table. The Pool overloads run the same
 * functions as pool jobs.
 */
#include "tessarin_data/db/message_receipt.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

namespace enums = tessarin_core::enums;
using tessarin_core::models::ChatId;
using tessarin_core::models::parse_jid;

namespace {

// Reads by position, so each SELECT or RETURNING that uses it must give uid first and chat_id
// second.
UpdatedReceipt read_updated(SQLite::Statement& row) {
  return {sql::text(row, 0), sql::text(row, 1)};
}

// The chat's outgoing, sent rows up to `?3` (the anchor's time) whose level is below `?4`.
const std::string& cumulative_rows() {
  // Shared by the SELECT and the UPDATE of a cumulative raise, so both pick the same rows; a
  // caller must bind ?1 to ?4 in this order. Levels are compared by rank because the stored words
  // sort alphabetically: as text 'Read' comes before 'Sent'.
  static const std::string condition =
      "account = ?1 AND chat_id = ?2 AND is_outgoing = 1 AND send_status = 'None' AND ts <= ?3"
      " AND " +
      receipt_rank_sql("read_receipt") + " < ?4";
  return condition;
}

}  // namespace

std::optional<tessarin_core::models::MessageReceiptUpdate> UpdatedReceipt::into_update(
    ReadReceipt receipt) const {
  // The stored chat id is plain text and may not parse; the caller then gets no event for the row.
  auto chat = parse_jid<ChatId>(chat_id);
  if (!chat) return std::nullopt;
  return tessarin_core::models::MessageReceiptUpdate{std::move(*chat), uid, receipt};
}

std::optional<std::int64_t> read_receipt_anchor_ts(SQLite::Database& db, const std::string& account,
                                                   const std::string& chat_id,
                                                   const std::string& marker_id) {
  // The marker may name the message by any of three ids, and LIMIT 1 settles for one row if
  // several match. The tests for '' keep an empty marker id from matching rows that merely lack a
  // stanza or origin id. Incoming rows count as anchors too: with own messages at 10 to 50, a
  // marker on an incoming one at 35 covers those at 10, 20 and 30.
  return sql::first(
      db,
      "SELECT ts FROM messages WHERE account = ?1 AND chat_id = ?2 AND uid = ?3"
      " UNION ALL SELECT ts FROM messages WHERE account = ?1 AND chat_id = ?2"
      " AND stanza_id = ?3 AND stanza_id != ''"
      " UNION ALL SELECT ts FROM messages WHERE account = ?1 AND chat_id = ?2"
      " AND origin_id = ?3 AND origin_id != '' LIMIT 1",
      [](SQLite::Statement& row) { return sql::integer(row, 0); }, account, chat_id, marker_id);
}

bool read_receipt_anchor_exists(SQLite::Database& db, const std::string& account,
                                const std::string& chat_id, const std::string& marker_id) {
  return read_receipt_anchor_ts(db, account, chat_id, marker_id).has_value();
}

std::vector<UpdatedReceipt> update_read_receipt_cumulative(SQLite::Database& db,
                                                           const std::string& account,
                                                           const std::string& chat_id,
                                                           const std::string& marker_id,
                                                           ReadReceipt receipt) {
  const std::string_view word = enums::variant_name(receipt);
  auto anchor = read_receipt_anchor_ts(db, account, chat_id, marker_id);
  // A missing anchor is an ordinary case here; apply_read_marker checks for it afterwards and
  // holds the marker.
  if (!anchor) {
    base::log::debug(kLogTarget,
                     "diag receipt cumulative anchor-miss chat={} marker_id={} receipt={}", chat_id,
                     marker_id, word);
    return {};
  }
  const std::string select = "SELECT uid, chat_id FROM messages WHERE " + cumulative_rows();
  // The rows must be collected before the UPDATE: once raised, they no longer rank below the new
  // level and the same condition would find none.
  auto raised = sql::collect(db, select.c_str(), read_updated, account, chat_id, *anchor,
                             receipt_rank(receipt));
  base::log::debug(kLogTarget,
                   "diag receipt cumulative anchor chat={} marker_id={} receipt={} ts={}"
                   " affected={}",
                   chat_id, marker_id, word, *anchor, raised.size());
  // The condition already uses ?1 to ?4, so the new level's word is bound as ?5. Rows at or above
  // the level are left out, so Delivered does not overwrite Read.
  const std::string update = "UPDATE messages SET read_receipt = ?5 WHERE " + cumulative_rows();
  sql::execute(db, update.c_str(), account, chat_id, *anchor, receipt_rank(receipt), word);
  return raised;
}

std::vector<UpdatedReceipt> update_read_receipt(SQLite::Database& db, const std::string& account,
                                                const std::string& chat_id,
                                                const std::string& message_id,
                                                ReadReceipt receipt) {
  // Touches just the rows that carry the id, without an anchor time, and does not look at
  // send_status. One statement both raises and reports, so no separate SELECT is needed.
  static const std::string text =
      "UPDATE messages SET read_receipt = ?4 WHERE account = ?1 AND chat_id = ?2"
      " AND is_outgoing = 1 AND (uid = ?3 OR (stanza_id = ?3 AND stanza_id != '')"
      " OR (origin_id = ?3 AND origin_id != '')) AND " +
      receipt_rank_sql("read_receipt") + " < ?5 RETURNING uid, chat_id";
  return sql::collect(db, text.c_str(), read_updated, account, chat_id, message_id,
                      enums::variant_name(receipt), receipt_rank(receipt));
}

void store_pending_read_marker(SQLite::Database& db, const std::string& account,
                               const std::string& chat_id, const std::string& marker_id,
                               ReadReceipt receipt, std::int64_t now) {
  // In the update, plain receipt is the held value and excluded.receipt the new one. A held Read
  // met by Delivered stays Read, while created_ts takes the new time in either case, which puts
  // off pruning.
  static const std::string text =
      "INSERT INTO pending_read_markers (account, chat_id, marker_id, receipt, created_ts)"
      " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account, chat_id, marker_id) DO UPDATE SET"
      " receipt = CASE WHEN " +
      receipt_rank_sql("receipt") + " > " + receipt_rank_sql("excluded.receipt") +
      " THEN receipt ELSE excluded.receipt END, created_ts = excluded.created_ts";
  sql::execute(db, text.c_str(), account, chat_id, marker_id, enums::variant_name(receipt), now);
}

std::vector<AppliedPendingReadMarker> resolve_pending_read_markers_for_message(
    SQLite::Database& db, const std::string& account, const XmppMessage& message) {
  struct Held {
    std::string receipt;
    std::int64_t created_ts = 0;
  };
  const std::string chat_id = message.chat_id.str();
  std::vector<AppliedPendingReadMarker> out;
  // A message can be known by several ids, and a marker may be held under each, so each is looked
  // up separately.
  for (const auto& id : candidate_ids(message)) {
    auto held = sql::first(
        db,
        "SELECT receipt, created_ts FROM pending_read_markers WHERE account = ?1"
        " AND chat_id = ?2 AND marker_id = ?3",
        [](SQLite::Statement& row) {
          return Held{sql::text(row, 0), sql::integer(row, 1)};
        },
        account, chat_id, id);
    if (!held) continue;
    const ReadReceipt receipt = parse_read_receipt(held->receipt);
    // The anchor row must be stored by now. If it were not, nothing would be raised, yet the held
    // marker would still be deleted below.
    auto raised = update_read_receipt_cumulative(db, account, chat_id, id, receipt);
    // Matching the level and time read above limits the delete to the marker just applied; a row
    // rewritten with other values does not match.
    sql::execute(db,
                 "DELETE FROM pending_read_markers WHERE account = ?1 AND chat_id = ?2"
                 " AND marker_id = ?3 AND receipt = ?4 AND created_ts = ?5",
                 account, chat_id, id, enums::variant_name(receipt), held->created_ts);
    // Reported even when no row was raised, so the caller can tell an applied marker from an id
    // with none held.
    out.push_back({receipt, id, std::move(raised)});
  }
  return out;
}

int prune_pending_read_markers(SQLite::Database& db, const std::string& account,
                               std::int64_t cutoff) {
  // The comparison is strict: with cutoff 6 a marker written at 5 goes and one written at 6 stays.
  return sql::execute(db, "DELETE FROM pending_read_markers WHERE account = ?1 AND created_ts < ?2",
                      account, cutoff);
}

rt::Task<base::Result<std::vector<UpdatedReceipt>>> update_read_receipt_cumulative(
    Pool pool, std::string account, std::string chat_id, std::string marker_id,
    ReadReceipt receipt) {
  // Captures by value, because the job may outlive this call and its parameters.
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return update_read_receipt_cumulative(db, account, chat_id, marker_id, receipt);
  });
}

rt::Task<base::Result<std::vector<UpdatedReceipt>>> update_read_receipt(Pool pool,
                                                                        std::string account,
                                                                        std::string chat_id,
                                                                        std::string message_id,
                                                                        ReadReceipt receipt) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return update_read_receipt(db, account, chat_id, message_id, receipt);
  });
}

rt::Task<base::Result<std::vector<AppliedPendingReadMarker>>>
resolve_pending_read_markers_for_message(Pool pool, std::string account, XmppMessage message) {
  // The message is moved into the job, which then reads its ids and chat from its own copy.
  return detail::on_pool(
      pool, [account = std::move(account), message = std::move(message)](SQLite::Database& db) {
        return resolve_pending_read_markers_for_message(db, account, message);
      });
}

rt::Task<base::Result<int>> prune_pending_read_markers(Pool pool, std::string account,
                                                       std::int64_t cutoff) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return prune_pending_read_markers(db, account, cutoff); });
}

}  // namespace tessarin_data::db::message
