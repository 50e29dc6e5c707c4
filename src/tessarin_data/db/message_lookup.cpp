/*
 * Writes messages to the store, maps a message's ids to its row and reads history pages. The
 * functions that take a connection hold the SQL, and the overloads that take a pool pass them to
 * detail::on_pool. Both page loaders go through load_page, which picks a statement by anchor and
 * direction, gathers the rows oldest first and then adds the reader photos. An inbound message
 * whose uid may be taken needs resolve_inbound_uid before insert_message, because the insert
 * leaves out a colliding row without an error.
 */
#include "tessarin_data/db/message_lookup.hpp"

#include <algorithm>
#include <string>

#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/message_row.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::message {

namespace enums = tessarin_core::enums;

namespace {

// `expected` rows are reserved at once: the record is large, and growing the vector would move
// every record again.
std::vector<XmppMessage> collect_messages(sql::Prepared& query, std::int64_t expected = 1) {
  std::vector<XmppMessage> out;
  // The count is only a hint: -1 reserves nothing and 5000 reserves 1000, and the vector still
  // grows to hold whatever the query returns.
  out.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(expected, 0, 1000)));
  RowReader rows;
  while (query->executeStep()) rows.append(query.handle(), out);
  return out;
}

// The rows of a page that comes newest first, as the oldest-first page: each record is made in
// its final place from the back of the list (a record is large, and reversing the list would
// move every one of them three times over).
std::vector<XmppMessage> collect_newest_first(sql::Prepared& query, std::int64_t limit) {
  // Only limits from 1 to 1000 are worth slots made in advance. Zero or a negative limit gives no
  // slot count, and a huge one would build that many blank records even for a short chat, so these
  // pages are collected and then reversed.
  if (limit <= 0 || limit > 1000) {
    std::vector<XmppMessage> page = collect_messages(query, limit);
    std::ranges::reverse(page);
    return page;
  }
  const auto slots = static_cast<std::size_t>(limit);
  // Every slot starts as a record of defaults; the chat id is any, each row sets its own. Each
  // is made in place: a copy of a blank record would copy every one of its many empty texts.
  static const auto blank_chat = tessarin_core::models::ChatId::from_str("x").value();
  std::vector<XmppMessage> page;
  page.reserve(slots);
  for (std::size_t slot = 0; slot < slots; ++slot) page.emplace_back(std::string(), blank_chat);
  std::size_t filled = 0;
  RowReader rows;
  // The bound is tested before the step, so the index below cannot run past the front. With a
  // limit of 5 and three rows, the newest goes to slot 4 and the next two to slots 3 and 2.
  while (filled < slots && query->executeStep()) {
    // A row that read() turns down is not counted, so the next row reuses its slot and no gap
    // appears in the page.
    if (rows.read(query.handle(), page[slots - 1 - filled])) ++filled;
  }
  // Drops the blank records left at the front: 5 slots with 3 filled lose the first 2, a full page
  // loses none, and a page without rows becomes empty.
  page.erase(page.begin(), page.end() - static_cast<std::ptrdiff_t>(filled));
  return page;
}

// The one place where a page or a message gets its reader photos.
void fill_reader_photos(SQLite::Database& db, const std::string& account,
                        std::vector<XmppMessage>& messages) {
  avatar::resolve_reader_photos(db, account, messages);
}

std::string select_messages(const char* rest) {
  return std::string("SELECT ") + MESSAGE_COLUMNS + " FROM messages " + rest;
}

// Reads one page in either direction. The limit is the last parameter of each statement, so its
// number falls from ?5 to ?3 as the anchor gets shorter, and the bind calls below must keep that
// order. The texts are static, so each is put together only once.
std::vector<XmppMessage> load_page(SQLite::Database& db, const std::string& account,
                                   const std::string& chat_id, const PageAnchor& anchor,
                                   bool after) {
  // Rowid breaks ties between equal times, so no message at the anchor's time is repeated or
  // skipped. If the uid has no row, the subquery is NULL and the tie test is never true: with
  // messages at 10, 20 and 30, the anchor (20, unknown uid) gives only 30 after it and only 10
  // before it.
  static const std::string after_uid = select_messages(
      "WHERE account = ?1 AND chat_id = ?2 AND attached_to = '' AND (ts > ?3 OR (ts = ?3 AND"
      " rowid > (SELECT rowid FROM messages WHERE account = ?1 AND uid = ?4)))"
      " ORDER BY ts ASC, rowid ASC LIMIT ?5");
  // This takes ts >= ?3 and before_ts takes ts < ?3, so the two directions from one time meet
  // without overlap: a message at exactly 20 belongs to the page after 20 only.
  static const std::string after_ts = select_messages(
      "WHERE account = ?1 AND chat_id = ?2 AND attached_to = '' AND ts >= ?3"
      " ORDER BY ts ASC, rowid ASC LIMIT ?4");
  static const std::string after_none = select_messages(
      "WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
      " ORDER BY ts ASC, rowid ASC LIMIT ?3");
  // Descending order makes LIMIT keep the messages nearest the anchor; ascending order would keep
  // the oldest of the chat instead.
  static const std::string before_uid = select_messages(
      "WHERE account = ?1 AND chat_id = ?2 AND attached_to = '' AND (ts < ?3 OR (ts = ?3 AND"
      " rowid < (SELECT rowid FROM messages WHERE account = ?1 AND uid = ?4)))"
      " ORDER BY ts DESC, rowid DESC LIMIT ?5");
  static const std::string before_ts = select_messages(
      "WHERE account = ?1 AND chat_id = ?2 AND attached_to = '' AND ts < ?3"
      " ORDER BY ts DESC, rowid DESC LIMIT ?4");
  static const std::string before_none = select_messages(
      "WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
      " ORDER BY ts DESC, rowid DESC LIMIT ?3");

  // The collector has to match the ORDER BY of the chosen statement: rows after an anchor arrive
  // oldest first, rows before it newest first.
  const auto collect = [&](sql::Prepared& query) {
    return after ? collect_messages(query, anchor.limit)
                 : collect_newest_first(query, anchor.limit);
  };
  std::vector<XmppMessage> page;
  // A uid without a time falls through to the last branch and is ignored there.
  if (anchor.ts && anchor.uid) {
    sql::Prepared query(db, after ? after_uid : before_uid);
    sql::bind(*query, account, chat_id, *anchor.ts, *anchor.uid, anchor.limit);
    page = collect(query);
  } else if (anchor.ts) {
    sql::Prepared query(db, after ? after_ts : before_ts);
    sql::bind(*query, account, chat_id, *anchor.ts, anchor.limit);
    page = collect(query);
  } else {
    sql::Prepared query(db, after ? after_none : before_none);
    sql::bind(*query, account, chat_id, anchor.limit);
    page = collect(query);
  }
  fill_reader_photos(db, account, page);
  return page;
}

}  // namespace

bool insert_message(SQLite::Database& db, const std::string& account, const XmppMessage& message) {
  if (message.id.empty()) return false;
  // Normalizing changes the record in place, so it works on a copy, and the values bound below
  // must come from that copy rather than from the argument.
  XmppMessage m = message;
  normalize_synced_outgoing_group_message(m);
  std::optional<std::string> action_target;
  if (m.feedback_action_target) action_target = m.feedback_action_target->as_protocol();
  // Values are bound by position, so the argument list must follow the column list one for one.
  // Here the uid is ?1 and the account ?2, the reverse of the other statements. A row that OR
  // IGNORE leaves out changes nothing, which makes the result false.
  return sql::execute(
             db,
             "INSERT OR IGNORE INTO messages (uid, account, chat_id, sender, sender_name, body, ts,"
             " is_outgoing, edited, encryption_state, stanza_id, origin_id, reply_to_id,"
             " reply_to_text, send_status, read_receipt, msg_type, media_url, media_meta,"
             " is_from_archive, encryption_mode, mentions, occupant_id, is_client_feedback,"
             " feedback_kind, feedback_severity, feedback_action_target) VALUES (?1, ?2, ?3, ?4,"
             " ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21,"
             " ?22, ?23, ?24, ?25, ?26, ?27)",
             m.id, account, m.chat_id.str(), m.sender_str(), m.sender_name, m.text,
             m.timestamp_unix, m.is_outgoing, m.edited, enums::variant_name(m.encryption_state),
             m.stanza_id, m.origin_id, m.reply_to_id, m.reply_to_text,
             enums::variant_name(m.send_status), enums::variant_name(m.read_receipt),
             enums::variant_name(m.msg_type), m.image_source, media_meta_json(m), m.is_from_archive,
             enums::as_protocol(m.encryption_mode), mentions_json(m), m.occupant_id,
             m.is_client_feedback, enums::as_protocol(m.feedback_kind),
             enums::as_protocol(m.feedback_severity), action_target) > 0;
}

// Overwrites a stored row without the normalizing step that insert_message does. The chat id, the
// archive flag and the feedback columns are not in the SET list and keep their stored values. For
// the ids, a stored "s1" survives a message with an empty stanza id but is replaced by "s2".
bool update_message_row(SQLite::Database& db, const std::string& account,
                        const XmppMessage& message) {
  if (message.id.empty()) return false;
  return sql::execute(
             db,
             "UPDATE messages SET sender = ?3, sender_name = ?4, body = ?5, ts = ?6,"
             " is_outgoing = ?7, edited = ?8, encryption_state = ?9,"
             " stanza_id = CASE WHEN ?10 = '' THEN stanza_id ELSE ?10 END,"
             " origin_id = CASE WHEN ?11 = '' THEN origin_id ELSE ?11 END, reply_to_id = ?12,"
             " reply_to_text = ?13, msg_type = ?14, media_url = ?15, media_meta = ?16,"
             " encryption_mode = ?17, mentions = ?18, occupant_id = ?19"
             " WHERE account = ?1 AND uid = ?2",
             account, message.id, message.sender_str(), message.sender_name, message.text,
             message.timestamp_unix, message.is_outgoing, message.edited,
             enums::variant_name(message.encryption_state), message.stanza_id, message.origin_id,
             message.reply_to_id, message.reply_to_text, enums::variant_name(message.msg_type),
             message.image_source, media_meta_json(message),
             enums::as_protocol(message.encryption_mode), mentions_json(message),
             message.occupant_id) > 0;
}

bool message_exists(SQLite::Database& db, const std::string& account, const std::string& uid) {
  if (uid.empty()) return false;
  return sql::first(
             db, "SELECT 1 FROM messages WHERE account = ?1 AND uid = ?2 LIMIT 1",
             [](SQLite::Statement&) { return true; }, account, uid)
      .has_value();
}

// Each branch tags its match with a rank and the lowest rank wins, so if "x1" is the uid of one
// row and the stanza id of another, the first is returned. An empty id is not rejected up front:
// the uid branch can match only an empty uid, which insert_message refuses to store.
std::optional<std::string> resolve_message_uid(SQLite::Database& db, const std::string& account,
                                               const std::string& chat_id, const std::string& id) {
  return sql::first(
      db,
      "SELECT uid FROM (SELECT uid, 1 AS pref FROM messages WHERE account = ?1 AND chat_id = ?2"
      " AND uid = ?3"
      " UNION ALL SELECT uid, 2 FROM messages WHERE account = ?1 AND chat_id = ?2"
      " AND stanza_id = ?3 AND stanza_id != ''"
      " UNION ALL SELECT uid, 3 FROM messages WHERE account = ?1 AND chat_id = ?2"
      " AND origin_id = ?3 AND origin_id != '') ORDER BY pref LIMIT 1",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account, chat_id, id);
}

std::optional<XmppMessage> load_message_by_id(SQLite::Database& db, const std::string& account,
                                              const std::string& chat_id, const std::string& id) {
  if (id.empty()) return std::nullopt;
  // The CASE ranks matches as resolve_message_uid does; the two must stay in step, or one id could
  // lead to different rows.
  static const std::string text = select_messages(
      "WHERE account = ?1 AND chat_id = ?2 AND (uid = ?3 OR (stanza_id = ?3 AND stanza_id != '')"
      " OR (origin_id = ?3 AND origin_id != ''))"
      " ORDER BY CASE WHEN uid = ?3 THEN 0 WHEN stanza_id = ?3 THEN 1 ELSE 2 END LIMIT 1");
  sql::Prepared query(db, text);
  sql::bind(*query, account, chat_id, id);
  std::vector<XmppMessage> found = collect_messages(query);
  if (found.empty()) return std::nullopt;
  fill_reader_photos(db, account, found);
  // Moves the record out of the local vector, since returning the element itself would copy a
  // large record.
  return std::move(found.front());
}

std::vector<XmppMessage> load_messages_after(SQLite::Database& db, const std::string& account,
                                             const std::string& chat_id, const PageAnchor& anchor) {
  return load_page(db, account, chat_id, anchor, true);
}

std::vector<XmppMessage> load_messages_before(SQLite::Database& db, const std::string& account,
                                              const std::string& chat_id,
                                              const PageAnchor& anchor) {
  return load_page(db, account, chat_id, anchor, false);
}

// This is a plain function, not a coroutine, so its parameters are gone once it returns the task.
// The lambda therefore owns the account and the message; capturing them by reference would leave
// it with dangling references. The other pool overloads here capture by value for the same reason.
rt::Task<base::Result<bool>> insert_message(Pool pool, std::string account, XmppMessage message) {
  return detail::on_pool(
      pool, [account = std::move(account), message = std::move(message)](SQLite::Database& db) {
        return insert_message(db, account, message);
      });
}

std::string resolve_inbound_uid(SQLite::Database& db, const std::string& account,
                                const XmppMessage& message) {
  struct Holder {
    std::string chat_id;
    std::string stanza_id;
  };
  const auto holder = sql::first(
      db, "SELECT chat_id, stanza_id FROM messages WHERE account = ?1 AND uid = ?2",
      [](SQLite::Statement& row) {
        // A NULL stanza id is read as empty, which the comparison below takes as unknown.
        return Holder{sql::text(row, 0), sql::optional_text(row, 1).value_or(std::string())};
      },
      account, message.id);
  if (!holder) return message.id;
  // Chats are compared in parsed form, and a stored chat id that does not parse counts as a
  // different chat.
  const auto chat = tessarin_core::models::ChatId::from_str(holder->chat_id);
  const bool same_chat = chat && *chat == message.chat_id;
  // A stanza id missing on either side cannot prove the messages different, so only two unequal,
  // non-empty ids do.
  const bool same_stanza = holder->stanza_id.empty() || message.stanza_id.empty() ||
                           holder->stanza_id == message.stanza_id;
  if (same_chat && same_stanza) return message.id;
  return message.chat_id.str() + "#" + (message.stanza_id.empty() ? message.id : message.stanza_id);
}

rt::Task<base::Result<std::string>> resolve_inbound_uid(Pool pool, std::string account,
                                                        XmppMessage message) {
  return detail::on_pool(
      pool, [account = std::move(account), message = std::move(message)](SQLite::Database& db) {
        return resolve_inbound_uid(db, account, message);
      });
}

rt::Task<base::Result<bool>> update_message_row(Pool pool, std::string account,
                                                XmppMessage message) {
  return detail::on_pool(
      pool, [account = std::move(account), message = std::move(message)](SQLite::Database& db) {
        return update_message_row(db, account, message);
      });
}

rt::Task<base::Result<bool>> message_exists(Pool pool, std::string account, std::string uid) {
  return detail::on_pool(pool,
                         [=](SQLite::Database& db) { return message_exists(db, account, uid); });
}

rt::Task<base::Result<std::optional<std::string>>> resolve_message_uid(Pool pool,
                                                                       std::string account,
                                                                       std::string chat_id,
                                                                       std::string id) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return resolve_message_uid(db, account, chat_id, id); });
}

rt::Task<base::Result<std::optional<XmppMessage>>> load_message_by_id(Pool pool,
                                                                      std::string account,
                                                                      std::string chat_id,
                                                                      std::string id) {
  return detail::on_pool(
      pool, [=](SQLite::Database& db) { return load_message_by_id(db, account, chat_id, id); });
}

rt::Task<base::Result<std::vector<XmppMessage>>> load_messages_after(Pool pool, std::string account,
                                                                     std::string chat_id,
                                                                     PageAnchor anchor) {
  // The copied anchor carries its time, uid and limit along, so the caller's anchor need not
  // outlive the call.
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return load_messages_after(db, account, chat_id, anchor);
  });
}

rt::Task<base::Result<std::vector<XmppMessage>>> load_messages_before(Pool pool,
                                                                      std::string account,
                                                                      std::string chat_id,
                                                                      PageAnchor anchor) {
  return detail::on_pool(pool, [=](SQLite::Database& db) {
    return load_messages_before(db, account, chat_id, anchor);
  });
}

}  // namespace tessarin_data::db::message
