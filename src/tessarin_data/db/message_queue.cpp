/*
 * Keeps outgoing messages as rows whose send_status moves by conditional UPDATEs, so the WHERE
 * clause of a statement decides whether a step may happen and the changed-row count tells the
 * caller if it did. A send is claimed by try_claim_for_send, handed to a stream by mark_sending,
 * numbered by set_sm_seq and then settled by an acknowledgement, an echo, a bounce or the sweep.
 * claim_stale_sends is that sweep: it first moves stale Pending rows, then loads what is due and
 * thins it to one send per chat. The sm_stream_id and sm_seq columns tie a Pending row to a place
 * in one stream, and the acknowledgement functions rely on both. The Pool overloads at the end run
 * the connection versions on a pooled connection.
 */
#include "tessarin_data/db/message_queue.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/json_form.hpp"
#include "tessarin_core/models/json_codec.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

namespace enums = tessarin_core::enums;
namespace json_form = tessarin_core::json_form;
using tessarin_core::models::parse_jid;

namespace {

// A row's ids: "?N" is the id (an empty one matches nothing).
#define TESSARIN_CARRIES_ID(n)                                                    \
  "(uid = ?" n " OR (stanza_id = ?" n " AND stanza_id != '') OR (origin_id = ?" n \
  " AND origin_id != ''))"

// The queued rows that the queue queries list, and so that a later attempt sends: `t` names
// the table ("m").
#define TESSARIN_SENDABLE_QUEUED(t)                                \
  " " t ".is_outgoing = 1 AND " t ".is_client_feedback = 0 AND " t \
  ".send_status = 'Queued'"                                        \
  " AND " t ".retracted = 0"

// The columns both queue queries share after their own, and their FROM clause.
#define TESSARIN_QUEUE_TAIL(msg_type_condition)                                        \
  " m.rowid, m.send_attempts, m.last_send_attempt_at, COALESCE(c.is_group, 0),"        \
  " COALESCE(c.time_between_sends, 0),"                                                \
  " COALESCE((SELECT MAX(o.ts) FROM messages o WHERE o.account = m.account"            \
  " AND o.chat_id = m.chat_id AND o.is_outgoing = 1 AND o.body != ''"                  \
  " AND o.send_status NOT IN ('Queued', 'Processing', 'Pending', 'Failed')), 0)"       \
  " FROM messages m LEFT JOIN chats c ON c.account = m.account AND c.id = m.chat_id"   \
  " WHERE m.account = ?1 AND" TESSARIN_SENDABLE_QUEUED("m") " AND " msg_type_condition \
                                                            " ORDER BY m.ts ASC, m.rowid ASC"

using SortedJson = nlohmann::json;

// Parsing runs with exceptions off, so malformed or empty text gives a discarded value. That is
// not an object, and neither is an array or a bare number, so callers can look up keys without
// testing the result.
SortedJson parse_meta(const std::string& text) {
  SortedJson meta = SortedJson::parse(text, nullptr, false);
  return meta.is_object() ? meta : SortedJson::object();
}

// A value of another type counts as absent: a duration stored as the number 12 gives "", not "12".
std::string meta_string(const SortedJson& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The preview is optional to a send: if it is missing, does not decode or has an `about` that is
// not an external link, the text still goes out without it.
std::optional<tessarin_core::models::LinkMetadata> meta_link(const SortedJson& meta) {
  auto it = meta.find("link_metadata");
  if (it == meta.end() || !it->is_object()) return std::nullopt;
  auto link = json_form::decode<tessarin_core::models::LinkMetadata>(json_form::Value(*it));
  if (!link || !tessarin_core::format::is_external_link_url(link->about)) return std::nullopt;
  return std::move(*link);
}

// Reads the timing columns starting at `first` (rowid, attempts, last attempt, is_group, slow
// mode, last accepted).
struct Timing {
  // The row's rowid, which breaks ties between rows with the same ts.
  std::int64_t queue_order = 0;
  QueuedTiming due;
  bool is_group = false;
};

// The offsets must match the column order of TESSARIN_QUEUE_TAIL. `first` is the number of columns
// the query selects before that tail, 7 for text and 5 for media, so adding a column to either
// query means changing its call here.
Timing read_timing(SQLite::Statement& row, int first) {
  Timing t;
  t.queue_order = sql::integer(row, first);
  t.due.send_attempts = sql::integer(row, first + 1);
  // Stays optional because queued_send_is_due treats a row with no attempt time as due at once,
  // which a 0 would not say as clearly.
  t.due.last_send_attempt_at = sql::optional_integer(row, first + 2);
  t.is_group = sql::integer(row, first + 3) != 0;
  t.due.slow_mode_seconds = sql::integer(row, first + 4);
  t.due.last_accepted_ts = sql::integer(row, first + 5);
  return t;
}

// Row reader for a statement that returns a single number.
std::int64_t first_integer(SQLite::Statement& row) {
  return sql::integer(row, 0);
}

}  // namespace

// The guard for 0 and below keeps the shift count from going negative, and the cap at 6 keeps it
// at 5 or less. Four attempts give 15 << 3 = 120 s; ten give the same 480 s as six.
std::int64_t send_backoff_seconds(std::int64_t attempts) {
  if (attempts <= 0) return 15;
  return std::int64_t{15} << (std::min<std::int64_t>(attempts, 6) - 1);
}

// Two waits must both be over. The gate counts from the chat's last accepted message, the delay
// from this row's own last attempt. With slow mode 60 and an accepted message at 1000, the row is
// not due before 1060, even if it was never attempted.
bool queued_send_is_due(const QueuedTiming& row, std::int64_t now) {
  const bool gate_open = row.slow_mode_seconds <= 0 || row.last_accepted_ts == 0 ||
                         now >= row.last_accepted_ts + row.slow_mode_seconds;
  if (!gate_open) return false;
  const std::int64_t backoff = send_backoff_seconds(row.send_attempts);
  // Slow mode can shorten the back-off but never lengthen it: after 3 attempts the back-off is 60
  // s, so an interval of 10 gives a delay of 10, while after 1 attempt an interval of 60 leaves
  // the delay at 15.
  const std::int64_t delay = row.slow_mode_seconds > 0 && row.slow_mode_seconds < backoff
                                 ? row.slow_mode_seconds
                                 : backoff;
  return !row.last_send_attempt_at || now >= *row.last_send_attempt_at + delay;
}

// Works in two passes: find the smallest (ts, rowid) of each chat over both lists, then drop every
// entry that is not at that position. If a chat has a text at (100, 7) and a picture at (90, 9),
// the picture stays and the text waits for a later sweep. Chats do not affect each other, and the
// order within each list is kept.
ResendBatch one_send_per_chat(ResendBatch batch) {
  // The send flow holds a send back behind any older unfinished send of its chat by (ts,
  // rowid), so the sweep picks by that same order: a send picked by rowid alone could be a
  // resent row (its ts moved to the resend time) that is held behind a later-inserted older
  // row every time, and that older row would never be picked.
  using Position = std::pair<std::int64_t, std::int64_t>;
  std::map<std::string, Position> oldest;
  // Generic so that it takes entries of both lists, which share chat_id, ts and queue_order.
  auto note = [&](const auto& m) {
    const Position position{m.ts, m.queue_order};
    auto [it, added] = oldest.emplace(m.chat_id.str(), position);
    if (!added) it->second = std::min(it->second, position);
  };
  // Both lists must be noted before either is thinned, as a chat's oldest send may be in the other
  // list.
  std::ranges::for_each(batch.text, note);
  std::ranges::for_each(batch.media, note);
  auto not_first = [&](const auto& m) {
    // `at` finds an entry for each chat, since every message was noted above. Rowids differ
    // between rows of the table, so two sends of a chat cannot both equal its oldest position.
    return oldest.at(m.chat_id.str()) != Position{m.ts, m.queue_order};
  };
  std::erase_if(batch.text, not_first);
  std::erase_if(batch.media, not_first);
  return batch;
}

// The SQL picks the sendable rows in (ts, rowid) order and the due test runs here row by row, so a
// row that is not yet due is left out without hiding later rows of its chat. Nothing is changed in
// the table: loading does not claim a row, and a sender still has to win try_claim_for_send.
std::vector<StuckQueuedMessage> load_queued_text(SQLite::Database& db, const std::string& account,
                                                 std::optional<std::int64_t> now) {
  // The table alias must be `m` and the account must be ?1, because the shared tail refers to
  // both.
  SQLite::Statement query(db,
                          "SELECT m.uid, m.chat_id, m.body, m.reply_to_id, m.reply_to_text, m.ts, "
                          "m.media_meta," TESSARIN_QUEUE_TAIL("m.msg_type = 'Text'"));
  sql::bind(query, account);
  std::vector<StuckQueuedMessage> out;
  while (query.executeStep()) {
    const Timing timing = read_timing(query, 7);
    if (now && !queued_send_is_due(timing.due, *now)) continue;
    auto chat = parse_jid<xmpp::Jid>(sql::text(query, 1));
    // A row whose chat id does not parse as a JID has no address to send to; it is left out and
    // its status is not touched.
    if (!chat) continue;
    out.push_back({.uid = sql::text(query, 0),
                   .chat_id = std::move(*chat),
                   .body = sql::text(query, 2),
                   .reply_to_id = sql::text(query, 3),
                   .reply_to_text = sql::text(query, 4),
                   .is_group = timing.is_group,
                   .ts = sql::integer(query, 5),
                   .link_metadata = meta_link(parse_meta(sql::text(query, 6))),
                   .queue_order = timing.queue_order});
  }
  return out;
}

// Same selection and due test as load_queued_text, for rows of any type but Text. What is to be
// sent comes from the media_meta JSON, so missing or unreadable metadata gives empty strings here
// rather than dropping the row.
std::vector<StuckQueuedMedia> load_queued_media(SQLite::Database& db, const std::string& account,
                                                std::optional<std::int64_t> now) {
  SQLite::Statement query(
      db, "SELECT m.uid, m.chat_id, m.msg_type, m.media_meta, m.ts," TESSARIN_QUEUE_TAIL(
              "m.msg_type != 'Text'"));
  sql::bind(query, account);
  std::vector<StuckQueuedMedia> out;
  while (query.executeStep()) {
    const Timing timing = read_timing(query, 5);
    if (now && !queued_send_is_due(timing.due, *now)) continue;
    auto chat = parse_jid<xmpp::Jid>(sql::text(query, 1));
    if (!chat) continue;
    const SortedJson meta = parse_meta(sql::text(query, 3));
    std::string path = meta_string(meta, "media_path");
    if (path.starts_with("file://")) path.erase(0, 7);
    out.push_back({.uid = sql::text(query, 0),
                   .chat_id = std::move(*chat),
                   .msg_type = parse_msg_type(sql::text(query, 2)),
                   .media_path = std::move(path),
                   .caption = meta_string(meta, "caption"),
                   .duration = meta_string(meta, "duration"),
                   .is_group = timing.is_group,
                   .ts = sql::integer(query, 4),
                   .queue_order = timing.queue_order});
  }
  return out;
}

// The order of the steps matters. Rows tied to a gone stream go back first, with their attempt
// count and time unchanged, so they may be due in this same sweep. With no current stream, every
// Pending outgoing row that has a stream id counts as such. The two later updates handle Pending
// rows without a stream id, by age.
ResendBatch claim_stale_sends(SQLite::Database& db, const std::string& account,
                              const std::optional<std::string>& current_stream, std::int64_t now) {
  // Sends handed to a stream that is gone.
  sql::execute(db,
               "UPDATE messages SET send_status = 'Queued' WHERE account = ?1 AND is_outgoing = 1"
               " AND send_status = 'Pending' AND sm_stream_id IS NOT NULL"
               " AND (?2 IS NULL OR sm_stream_id != ?2)",
               account, current_stream);
  // The test is `ts <` cutoff: at now = 1000 the cutoff is 970, so a send from 970 is left alone
  // and one from 969 is handled.
  const std::int64_t cutoff = now - kUnconfirmedSendAge;
  // Setting last_send_attempt_at to `now` starts a new back-off, so a row requeued here is not in
  // the batch returned below. A chat with no row in `chats` counts as one-to-one.
  const int retried = sql::execute(
      db,
      "UPDATE messages SET send_status = 'Queued', send_attempts = send_attempts + 1,"
      " last_send_attempt_at = ?2 WHERE account = ?1 AND is_outgoing = 1"
      " AND send_status = 'Pending' AND sm_stream_id IS NULL AND ts < ?3 AND send_attempts < ?4"
      " AND NOT EXISTS (SELECT 1 FROM chats c WHERE c.account = messages.account"
      " AND c.id = messages.chat_id AND c.is_group = 1)",
      account, now, cutoff, kMaxSendAttempts);
  if (retried > 0) {
    base::log::info(kLogTarget, "resend: requeued {} send(s) the server never confirmed", retried);
  }
  // Takes the old rows that the retry left Pending: group sends and those at the limit. It must
  // run after the retry: a row with 5 attempts has just become Queued with 6, so it gets its last
  // try and is failed only by a later sweep.
  const int failed = sql::execute(
      db,
      "UPDATE messages SET send_status = 'Failed' WHERE account = ?1 AND is_outgoing = 1"
      " AND send_status = 'Pending' AND sm_stream_id IS NULL AND ts < ?2 AND (send_attempts >= ?3"
      " OR EXISTS (SELECT 1 FROM chats c WHERE c.account = messages.account"
      " AND c.id = messages.chat_id AND c.is_group = 1))",
      account, cutoff, kMaxSendAttempts);
  if (failed > 0) {
    base::log::info(kLogTarget, "resend: {} send(s) were never confirmed; failing them", failed);
  }
  // Loaded after the updates so that the batch includes rows they have just put back.
  return one_send_per_chat(
      {load_queued_text(db, account, now), load_queued_media(db, account, now)});
}

rt::Task<base::Result<ResendBatch>> claim_stale_sends(Pool pool, std::string account,
                                                      std::optional<std::string> current_stream) {
  // One transaction covers the updates and the loads. Capturing by reference works because this
  // function is itself a coroutine: its parameters live in its frame until the awaited call is
  // done.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<ResendBatch> {
    return claim_stale_sends(db, account, current_stream, tessarin_core::time::now_unix());
  });
}

// The UPDATE is the claim: it tests and changes the status in one statement, so two senders cannot
// both get the row. The SELECT afterwards only explains a lost claim and changes nothing. The
// match is by uid alone, not by the other ids.
ClaimOutcome try_claim_for_send(SQLite::Database& db, const std::string& account,
                                const std::string& uid) {
  if (sql::execute(db,
                   "UPDATE messages SET send_status = 'Processing' WHERE account = ?1 AND uid = ?2"
                   " AND send_status = 'Queued' AND is_client_feedback = 0",
                   account, uid) > 0) {
    return ClaimOutcome::Claimed;
  }
  auto status = sql::first(
      db,
      "SELECT send_status FROM messages WHERE account = ?1 AND uid = ?2 AND is_client_feedback = 0",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account, uid);
  if (!status) return ClaimOutcome::Missing;
  if (*status == "Processing" || *status == "Pending") return ClaimOutcome::AlreadyPending;
  if (*status == "None") return ClaimOutcome::AlreadyConfirmed;
  // Covers Failed, and also a row that was put back to Queued between the two statements.
  return ClaimOutcome::NotSendable;
}

// Requires Processing, so if requeue_processing took the row back after the claim, this returns
// false and the row stays Queued. Clearing sm_seq matters on a resend: a leftover 12 from an
// earlier stream would be confirmed by an acknowledgement of 20 on the new one.
bool mark_sending(SQLite::Database& db, const std::string& account, const std::string& uid,
                  const std::optional<std::string>& stream) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = 'Pending', sm_stream_id = ?3,"
                      " sm_seq = NULL WHERE account = ?1 AND uid = ?2"
                      " AND send_status = 'Processing'",
                      account, uid, stream) > 0;
}

// The stream must still match, so a late report for an earlier stream cannot number a row that has
// since been sent on another. Until this runs sm_seq is NULL, and neither confirm_through nor
// requeue_above matches the row, as a comparison with NULL is not true.
bool set_sm_seq(SQLite::Database& db, const std::string& account, const std::string& uid,
                const std::string& stream, std::int64_t seq) {
  return sql::execute(db,
                      "UPDATE messages SET sm_seq = ?4 WHERE account = ?1 AND uid = ?2"
                      " AND send_status = 'Pending' AND sm_stream_id = ?3",
                      account, uid, stream, seq) > 0;
}

// Tests neither the kind of chat nor the stream, so the caller must know that both fit. The CASE
// raises only a None receipt, so a receipt that came in earlier is kept.
bool confirm_written(SQLite::Database& db, const std::string& account, const std::string& uid) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = 'None', read_receipt = CASE"
                      " WHEN read_receipt = 'None' THEN 'Sent' ELSE read_receipt END"
                      " WHERE account = ?1 AND uid = ?2 AND send_status = 'Pending'",
                      account, uid) > 0;
}

// Has no condition on the current status or the direction, so it can overwrite a state another
// path has just set. Where the row may have moved on, settle_in_flight_send is the guarded form.
void update_send_status(SQLite::Database& db, const std::string& account, const std::string& id,
                        SendStatus status) {
  sql::execute(
      db, "UPDATE messages SET send_status = ?3 WHERE account = ?1 AND " TESSARIN_CARRIES_ID("2"),
      account, id, enums::variant_name(status));
}

// Drops the stream position along with the status. False means that no outgoing row with this id
// was Pending any more, for example because an echo confirmed it first.
bool fail_if_pending(SQLite::Database& db, const std::string& account, const std::string& id) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = 'Failed', sm_stream_id = NULL,"
                      " sm_seq = NULL WHERE account = ?1 AND is_outgoing = 1"
                      " AND send_status = 'Pending' AND " TESSARIN_CARRIES_ID("2"),
                      account, id) > 0;
}

// Leaves the attempt count and time alone, so the row's next turn follows from its earlier
// attempts.
bool requeue_if_pending(SQLite::Database& db, const std::string& account, const std::string& id) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = 'Queued' WHERE account = ?1"
                      " AND is_outgoing = 1 AND send_status = 'Pending'"
                      " AND " TESSARIN_CARRIES_ID("2"),
                      account, id) > 0;
}

// The current status is not tested: an echo proves delivery, so a row that the sweep has already
// requeued or failed also becomes None. Each id of the echo is compared with all three id columns,
// since the same value may be stored under another name locally. An empty id in the echo does not
// erase a stored one.
bool confirm_outgoing_message(SQLite::Database& db, const std::string& account,
                              const XmppMessage& echo, ReadReceipt receipt) {
  if (echo.id.empty() && echo.stanza_id.empty() && echo.origin_id.empty()) return false;
  // ?3 to ?5: the echo's ids; an empty one matches nothing.
  static const std::string text =
      "UPDATE messages SET stanza_id = CASE WHEN ?4 != '' THEN ?4 ELSE stanza_id END,"
      " origin_id = CASE WHEN ?5 != '' THEN ?5 ELSE origin_id END,"
      " is_from_archive = MAX(is_from_archive, ?6), send_status = 'None',"
      " read_receipt = CASE WHEN " +
      receipt_rank_sql("read_receipt") +
      " < ?8 THEN ?7 ELSE read_receipt END"
      " WHERE account = ?1 AND chat_id = ?2 AND is_outgoing = 1 AND ("
      " (?3 != '' AND (uid = ?3 OR origin_id = ?3 OR stanza_id = ?3))"
      " OR (?4 != '' AND (uid = ?4 OR origin_id = ?4 OR stanza_id = ?4))"
      " OR (?5 != '' AND (uid = ?5 OR origin_id = ?5 OR stanza_id = ?5)))";
  // Arguments bind in order to ?1 to ?8; the last two are the receipt's name to store and its rank
  // to compare. A receipt of equal or lower rank leaves the stored one in place.
  return sql::execute(db, text.c_str(), account, echo.chat_id.str(), echo.id, echo.stanza_id,
                      echo.origin_id, echo.is_from_archive, enums::variant_name(receipt),
                      receipt_rank(receipt)) > 0;
}

// `own_jid` serves as both the account key and a possible sender, so it must be in the form stored
// in the account column.
bool message_is_from_me(SQLite::Database& db, const std::string& own_jid,
                        const std::string& own_nick, const std::string& id) {
  // Needed because TESSARIN_CARRIES_ID excludes empty values for stanza_id and origin_id but not
  // for uid.
  if (id.empty()) return false;
  return sql::first(
             db,
             "SELECT 1 FROM messages WHERE account = ?1 AND " TESSARIN_CARRIES_ID(
                 "3") " AND (is_outgoing = 1 OR sender = ?1 OR (?2 != '' AND sender = ?2)) LIMIT 1",
             [](SQLite::Statement&) { return true; }, own_jid, own_nick, id)
      .has_value();
}

// Changes only the message in memory. A message with any other status or receipt is left alone, so
// a pending or failed send is not shown as sent.
void normalize_synced_outgoing_group_message(XmppMessage& m) {
  if (m.kind == "groupchat" && m.is_outgoing && m.send_status == SendStatus::None &&
      m.read_receipt == ReadReceipt::None) {
    m.read_receipt = ReadReceipt::Sent;
  }
}

// With h = 5, one-to-one rows numbered 3 and 5 are confirmed and row 6 stays Pending; if the
// stream was resumed at 5, requeue_above is what takes row 6. The macro ends in an EXISTS test for
// a group chat, so appending " = 0" selects one-to-one rows and leaving it bare selects group
// rows.
std::vector<ConfirmedSend> confirm_through(SQLite::Database& db, const std::string& account,
                                           const std::string& stream, std::int64_t h) {
  return immediate(
             db,
             [&](SQLite::Database& tx) -> base::Result<std::vector<ConfirmedSend>> {
#define TESSARIN_ACKED                                                                    \
  " account = ?1 AND send_status = 'Pending' AND sm_stream_id = ?2 AND sm_seq <= ?3 AND " \
  " EXISTS (SELECT 1 FROM chats c WHERE c.account = messages.account"                     \
  " AND c.id = messages.chat_id AND c.is_group = 1)"
               // Read before the update, which moves these rows out of Pending and so out of the
               // condition. The shared transaction makes the returned list match the rows updated.
               auto confirmed = sql::collect(
                   tx, "SELECT uid, chat_id FROM messages WHERE" TESSARIN_ACKED " = 0",
                   [](SQLite::Statement& row) {
                     return ConfirmedSend{sql::text(row, 0), sql::text(row, 1)};
                   },
                   account, stream, h);
               sql::execute(tx,
                            "UPDATE messages SET send_status = 'None', read_receipt = CASE"
                            " WHEN read_receipt = 'None' THEN 'Sent' ELSE read_receipt END"
                            " WHERE" TESSARIN_ACKED " = 0",
                            account, stream, h);
               // Without a stream id, an acknowledged group send is not requeued by
               // claim_stale_sends when the stream is gone, which would post it twice. If no
               // reflection confirms it, the sweep fails it once it is old enough.
               sql::execute(
                   tx,
                   "UPDATE messages SET sm_stream_id = NULL, sm_seq = NULL WHERE" TESSARIN_ACKED,
                   account, stream, h);
#undef TESSARIN_ACKED
               return confirmed;
             })
      .value();
}

// The counterpart of confirm_through for numbers above h, but it takes group rows too, since the
// server did not receive them either. The old stream id stays on the row until mark_sending
// replaces it.
int requeue_above(SQLite::Database& db, const std::string& account, const std::string& stream,
                  std::int64_t h) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = 'Queued' WHERE account = ?1"
                      " AND is_outgoing = 1 AND send_status = 'Pending' AND sm_stream_id = ?2"
                      " AND sm_seq > ?3",
                      account, stream, h);
}

// With no attempt time the row is due as soon as the slow-mode gate allows. The new ts moves it
// behind the chat's older queued messages, so it does not hold them back.
bool requeue_failed(SQLite::Database& db, const std::string& account, const std::string& id,
                    std::int64_t now) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = 'Queued', send_attempts = 0,"
                      " last_send_attempt_at = NULL, ts = ?3 WHERE account = ?1"
                      " AND is_outgoing = 1 AND send_status = 'Failed'"
                      " AND " TESSARIN_CARRIES_ID("2"),
                      account, id, now) > 0;
}

// Covers all accounts, so it must run before any send starts; later it would take rows away from
// sends in progress.
int requeue_interrupted_sends(SQLite::Database& db) {
  return sql::execute(
      db, "UPDATE messages SET send_status = 'Queued' WHERE send_status = 'Processing'");
}

// Pending rows are left alone, as they were already handed to a stream. A send flow still holding
// a claim learns of the change when mark_sending returns false.
int requeue_processing(SQLite::Database& db, const std::string& account) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = 'Queued' WHERE account = ?1"
                      " AND send_status = 'Processing'",
                      account);
}

// SQL evaluates the SET expressions on the old row, hence the repeated + 1 in the CASE: a row with
// 4 attempts becomes Queued with 5, one with 5 becomes Failed with 6. RETURNING gives the status
// after the change, so the caller can tell the two apart. An empty id matches nothing.
std::vector<BouncedSend> bounce_send(SQLite::Database& db, const std::string& account,
                                     const std::string& stanza_id, const std::string& origin_id,
                                     std::int64_t now) {
  return sql::collect(
      db,
      "UPDATE messages SET send_attempts = send_attempts + 1, last_send_attempt_at = ?4,"
      " sm_stream_id = NULL, sm_seq = NULL, send_status = CASE WHEN send_attempts + 1 >= ?5"
      " THEN 'Failed' ELSE 'Queued' END WHERE account = ?1 AND is_outgoing = 1"
      " AND send_status = 'Pending' AND ((?2 != '' AND (uid = ?2 OR stanza_id = ?2))"
      " OR (?3 != '' AND (uid = ?3 OR origin_id = ?3))) RETURNING uid, send_status",
      [](SQLite::Statement& row) {
        return BouncedSend{sql::text(row, 0), parse_send_status(sql::text(row, 1))};
      },
      account, stanza_id, origin_id, now, kMaxSendAttempts);
}

// Only counts: unlike bounce_send it does not compare with kMaxSendAttempts or change the status,
// so the caller decides what the returned number means.
std::optional<std::int64_t> count_send_attempt(SQLite::Database& db, const std::string& account,
                                               const std::string& id, std::int64_t now) {
  auto counts = sql::collect(db,
                             "UPDATE messages SET send_attempts = send_attempts + 1,"
                             " last_send_attempt_at = ?3 WHERE account = ?1 AND is_outgoing = 1"
                             " AND send_status IN ('Processing', 'Pending')"
                             " AND " TESSARIN_CARRIES_ID("2") " RETURNING send_attempts",
                             first_integer, account, id, now);
  if (counts.empty()) return std::nullopt;
  return counts.front();
}

// The status condition keeps a late result of a send from overwriting a row that was confirmed,
// failed or requeued in the meantime.
bool settle_in_flight_send(SQLite::Database& db, const std::string& account, const std::string& id,
                           SendStatus status) {
  return sql::execute(db,
                      "UPDATE messages SET send_status = ?3 WHERE account = ?1 AND is_outgoing = 1"
                      " AND send_status IN ('Processing', 'Pending')"
                      " AND " TESSARIN_CARRIES_ID("2"),
                      account, id, enums::variant_name(status)) > 0;
}

// Leaves last_send_attempt_at as it is, so a queued row still waits the shortest back-off of 15 s
// from that time, or less under a shorter slow mode.
void reset_send_attempts(SQLite::Database& db, const std::string& account, const std::string& id) {
  sql::execute(db,
               "UPDATE messages SET send_attempts = 0 WHERE account = ?1"
               " AND " TESSARIN_CARRIES_ID("2"),
               account, id);
}

// The join fetches the position of `uid`, so an unknown uid gives no result and holds nothing
// back. The comparison is strict, which keeps the row from waiting for itself: with equal ts 100,
// rowid 7 waits for rowid 4 and not the reverse. Pending and Failed rows do not block.
std::optional<std::string> older_unsent_row(SQLite::Database& db, const std::string& account,
                                            const std::string& chat_id, const std::string& uid) {
  // A queued row that no later attempt sends (one the queue queries leave out, or of a type
  // that no resend rebuilds from the row: location, live location, roster share, link
  // preview, unknown) would stay Queued for ever and hold the chat with it, so only such a
  // row in flight (Processing) counts. The status terms come first so that the query walks
  // the small index of unsent rows, not the chat's whole history.
  return sql::first(
      db,
      "SELECT o.uid FROM messages o JOIN messages m ON m.account = o.account AND m.uid = ?3"
      " WHERE o.account = ?1 AND o.chat_id = ?2 AND o.send_status IN ('Queued', 'Processing')"
      " AND o.is_outgoing = 1"
      " AND (o.send_status = 'Processing' OR (" TESSARIN_SENDABLE_QUEUED("o")
      " AND o.msg_type NOT IN ('Location', 'LiveLocation', 'RosterShare', 'LinkPreview',"
      " 'Unknown')))"
      " AND (o.ts < m.ts OR (o.ts = m.ts AND o.rowid < m.rowid))"
      " ORDER BY o.ts ASC, o.rowid ASC LIMIT 1",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account, chat_id, uid);
}

// A chat with no row in `chats` is treated as one-to-one. Any row in chat_encryption counts as a
// preference, whatever it holds.
std::vector<std::string> queued_chats_without_encryption(SQLite::Database& db,
                                                         const std::string& account) {
  return sql::collect(
      db,
      "SELECT DISTINCT m.chat_id FROM messages m WHERE m.account = ?1 AND m.is_outgoing = 1"
      " AND m.send_status = 'Queued' AND NOT EXISTS (SELECT 1 FROM chats c"
      " WHERE c.account = m.account AND c.id = m.chat_id AND c.is_group = 1)"
      " AND NOT EXISTS (SELECT 1 FROM chat_encryption e WHERE e.account = m.account"
      " AND e.chat_id = m.chat_id)",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
}

#undef TESSARIN_CARRIES_ID
#undef TESSARIN_QUEUE_TAIL
#undef TESSARIN_SENDABLE_QUEUED

// The closure copies its arguments because this is a plain function that returns the task: its
// parameters are gone once it returns, while on_pool keeps the closure in its own frame. The other
// pool versions below follow the same rule. Inside the closure, the Database argument selects the
// connection overload.
rt::Task<base::Result<std::vector<StuckQueuedMessage>>> load_queued_text(
    Pool pool, std::string account, std::optional<std::int64_t> now) {
  return detail::on_pool(pool,
                         [=](SQLite::Database& db) { return load_queued_text(db, account, now); });
}

rt::Task<base::Result<ClaimOutcome>> try_claim_for_send(Pool pool, std::string account,
                                                        std::string uid) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return try_claim_for_send(db, account, uid); });
}

// The connection version returns nothing, so on_pool supplies the ok result; an id that matched no
// row is not reported.
rt::Task<base::Result<void>> update_send_status(Pool pool, std::string account, std::string id,
                                                SendStatus status) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { update_send_status(db, account, id, status); });
}

rt::Task<base::Result<bool>> requeue_if_pending(Pool pool, std::string account, std::string id) {
  return detail::on_pool(pool,
                         [=](SQLite::Database& db) { return requeue_if_pending(db, account, id); });
}

rt::Task<base::Result<bool>> confirm_outgoing_message(Pool pool, std::string account,
                                                      XmppMessage echo, ReadReceipt receipt) {
  // Moves the account and the echo into the closure to spare a copy of the whole message.
  return detail::on_pool(
      pool, [account = std::move(account), echo = std::move(echo), receipt](SQLite::Database& db) {
        return confirm_outgoing_message(db, account, echo, receipt);
      });
}

rt::Task<base::Result<bool>> message_is_from_me(Pool pool, std::string own_jid,
                                                std::string own_nick, std::string id) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return message_is_from_me(db, own_jid, own_nick, id); });
}

rt::Task<base::Result<std::vector<ConfirmedSend>>> confirm_through(Pool pool, std::string account,
                                                                   std::string stream,
                                                                   std::int64_t h) {
  // Goes through on_pool rather than pool.transaction because the connection version opens its own
  // transaction.
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return confirm_through(db, account, stream, h); });
}

rt::Task<base::Result<int>> requeue_above(Pool pool, std::string account, std::string stream,
                                          std::int64_t h) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return requeue_above(db, account, stream, h); });
}

// Takes `now` from the caller, unlike the pool version of claim_stale_sends, which reads the clock
// itself.
rt::Task<base::Result<bool>> requeue_failed(Pool pool, std::string account, std::string id,
                                            std::int64_t now) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return requeue_failed(db, account, id, now); });
}

rt::Task<base::Result<int>> requeue_interrupted_sends(Pool pool) {
  return detail::on_pool(pool, [](SQLite::Database& db) { return requeue_interrupted_sends(db); });
}

}  // namespace tessarin_data::db::message
