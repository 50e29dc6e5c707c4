/*
 * Turns a displayed marker into database changes: the marker id is resolved to a message time,
 * that time is merged into the chat's row in `chats`, and the boundary then stored decides which
 * incoming messages become read before detail::recount_on counts the rest. An unresolved marker is
 * only reported as none; keeping it takes a separate call to hold_displayed_marker.
 * flush_pending_mds_for_chat later feeds the held id through the same path and removes it on
 * success. The Pool overloads run the connection overloads inside pool.run().
 */
#include "tessarin_data/db/chat_boundary.hpp"

#include "base/log.hpp"
#include "tessarin_data/db/chat_detail.hpp"

namespace tessarin_data::db::chat {
namespace {

constexpr std::string_view kLogTarget = "tessarin_data::db::chat";

std::int64_t read_integer(SQLite::Statement& row) {
  return sql::integer(row, 0);
}

}  // namespace

std::optional<ReadBoundaryUpdate> apply_displayed_marker(SQLite::Database& db,
                                                         const std::string& account,
                                                         const std::string& chat_id,
                                                         const std::string& marker_id) {
  // Own messages and attachments match too, since neither is_outgoing nor attached_to is filtered:
  // a marker on an own message at 25 moves the boundary to 25.
  const std::optional<std::int64_t> ts = sql::first(
      db,
      // The empty id names nothing: most rows have no stanza or origin id.
      "SELECT ts FROM messages WHERE account = ?1 AND chat_id = ?2 AND is_client_feedback = 0"
      " AND ?3 != '' AND (uid = ?3 OR stanza_id = ?3 OR origin_id = ?3) LIMIT 1",
      read_integer, account, chat_id, marker_id);
  if (!ts) {
    base::log::debug(kLogTarget,
                     "MDS apply_displayed_marker: account={} chat={} stanza_id={} not found in "
                     "messages",
                     account, chat_id, marker_id);
    return std::nullopt;
  }
  // A missing row is created with the boundary alone; on an existing row the WHERE turns an older
  // or equal time into no change.
  sql::execute(db,
               "INSERT INTO chats (id, account, last_read_ts) VALUES (?1, ?2, ?3)"
               " ON CONFLICT(account, id) DO UPDATE SET last_read_ts = excluded.last_read_ts"
               " WHERE excluded.last_read_ts > chats.last_read_ts",
               chat_id, account, *ts);
  // Read back because the upsert may have kept a later time: with 20 stored and a marker at 10,
  // the boundary stays 20 and messages up to 20 are marked below.
  const std::int64_t boundary =
      sql::first(db, "SELECT last_read_ts FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
                 read_integer, account, chat_id)
          .value_or(*ts);
  ReadBoundaryUpdate update;
  // Must run before the UPDATE, which sets the receipt this query filters on; afterwards it would
  // find nothing.
  update.read_uids = sql::collect(
      db,
      "SELECT uid FROM messages WHERE account = ?1 AND chat_id = ?2 AND attached_to = ''"
      " AND is_client_feedback = 0 AND is_outgoing = 0 AND ts <= ?3 AND read_receipt != 'Read'",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account, chat_id, boundary);
  // Has no attached_to condition, so attachments up to the boundary are marked as well, though
  // read_uids leaves them out.
  sql::execute(db,
               "UPDATE messages SET read_receipt = 'Read' WHERE account = ?1 AND chat_id = ?2"
               " AND is_client_feedback = 0 AND is_outgoing = 0 AND ts <= ?3"
               " AND read_receipt != 'Read'",
               account, chat_id, boundary);
  // Comes after the upsert because the recount reads last_read_ts from the chat's row.
  const UnreadCount recount = detail::recount_on(db, account, chat_id);
  update.unread_count = recount.count;
  update.has_mention = recount.has_mention;
  base::log::debug(kLogTarget,
                   "MDS apply_displayed_marker: account={} chat={} applied boundary ts={}, "
                   "unread={}, affected={}",
                   account, chat_id, *ts, update.unread_count, update.read_uids.size());
  return update;
}

// The last call wins whatever the age of the message it names: holding "early" and then "later"
// leaves "later".
void hold_displayed_marker(SQLite::Database& db, const std::string& account,
                           const std::string& chat_id, const std::string& marker_id) {
  sql::execute(db,
               "INSERT INTO mds_displayed (account, chat_id, stanza_id) VALUES (?1, ?2, ?3)"
               " ON CONFLICT(account, chat_id) DO UPDATE SET stanza_id = excluded.stanza_id",
               account, chat_id, marker_id);
}

rt::Task<base::Result<bool>> has_pending_displayed_marker(Pool pool, std::string account,
                                                          std::string chat_id) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return sql::first(
               db, "SELECT 1 FROM mds_displayed WHERE account = ?1 AND chat_id = ?2 LIMIT 1",
               [](SQLite::Statement&) { return true; }, account, chat_id)
        .has_value();
  });
}

std::optional<ReadBoundaryUpdate> flush_pending_mds_for_chat(SQLite::Database& db,
                                                             const std::string& account,
                                                             const std::string& chat_id) {
  const auto pending = sql::first(
      db, "SELECT stanza_id FROM mds_displayed WHERE account = ?1 AND chat_id = ?2 LIMIT 1",
      [](SQLite::Statement& row) { return sql::text(row, 0); }, account, chat_id);
  if (!pending) return std::nullopt;
  base::log::debug(kLogTarget, "MDS flush_pending: found pending stanza_id={} for chat={}",
                   *pending, chat_id);
  auto update = apply_displayed_marker(db, account, chat_id, *pending);
  if (!update) return std::nullopt;
  // Reached only after the marker was applied, so an exception there leaves it pending; applying
  // it again cannot move the boundary back.
  sql::execute(db, "DELETE FROM mds_displayed WHERE account = ?1 AND chat_id = ?2", account,
               chat_id);
  return update;
}

rt::Task<base::Result<std::optional<ReadBoundaryUpdate>>> apply_displayed_marker(
    Pool pool, std::string account, std::string chat_id, std::string marker_id) {
  // Capturing by reference is sound because the parameters are taken by value and live in the
  // coroutine frame until the awaited run ends.
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<ReadBoundaryUpdate>> {
        return apply_displayed_marker(db, account, chat_id, marker_id);
      });
}

rt::Task<base::Result<std::optional<ReadBoundaryUpdate>>> flush_pending_mds_for_chat(
    Pool pool, std::string account, std::string chat_id) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<ReadBoundaryUpdate>> {
        return flush_pending_mds_for_chat(db, account, chat_id);
      });
}

}  // namespace tessarin_data::db::chat
