/*
 * Runs the queue of archives that need a sync, with the rows of mam_sync_queue as its only state.
 * enqueue adds rows, claim or claim_next marks one as taken by setting claimed_at, and the task
 * then ends its turn with remove, defer or release. claimed_at = 0 means free, so the times passed
 * to the claiming functions must not be 0. The pool overloads pass their arguments on to the
 * connection overloads through on_pool.
 */
#include "tessarin_data/db/mam_sync.hpp"

#include <utility>

#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::mam_sync {
namespace {

using message::detail::on_pool;

}  // namespace

void enqueue(SQLite::Database& db, const std::string& account,
             const std::vector<std::string>& archives, std::int64_t enqueued_at) {
  immediate(db, [&](SQLite::Database& tx) -> base::Result<void> {
    for (const std::string& archive : archives) {
      // An archive already queued is skipped and keeps its place, claim and back-off; the new
      // enqueued_at is not applied to it.
      sql::execute(tx,
                   "INSERT OR IGNORE INTO mam_sync_queue (account, archive_jid, enqueued_at)"
                   " VALUES (?1, ?2, ?3)",
                   account, archive, enqueued_at);
    }
    return base::ok();
  }).value();
}

rt::Task<base::Result<void>> enqueue(Pool pool, std::string account,
                                     std::vector<std::string> archives, std::int64_t enqueued_at) {
  return on_pool(std::move(pool),
                 [account = std::move(account), archives = std::move(archives), enqueued_at](
                     SQLite::Database& db) { enqueue(db, account, archives, enqueued_at); });
}

// Test and claim are one UPDATE, so of two tasks that try, only the first changes a row and gets
// true. False means either that the row is claimed or that the archive is not queued. Unlike
// claim_next, it looks neither at retry_after nor at whether the room is joined.
bool claim(SQLite::Database& db, const std::string& account, const std::string& archive,
           std::int64_t now) {
  return sql::execute(db,
                      "UPDATE mam_sync_queue SET claimed_at = ?3, attempts = 0, retry_after = 0"
                      " WHERE account = ?1 AND archive_jid = ?2 AND claimed_at = 0",
                      account, archive, now) > 0;
}

rt::Task<base::Result<bool>> claim(Pool pool, std::string account, std::string archive,
                                   std::int64_t now) {
  return on_pool(std::move(pool),
                 [account = std::move(account), archive = std::move(archive),
                  now](SQLite::Database& db) { return claim(db, account, archive, now); });
}

std::optional<Claimed> claim_next(SQLite::Database& db, const std::string& account,
                                  std::int64_t now) {
  // One transaction, so that no other connection can claim the chosen row between the SELECT and
  // the UPDATE.
  return immediate(db,
                   [&](SQLite::Database& tx) -> base::Result<std::optional<Claimed>> {
                     // At now = 10000 this frees claims made before 9100; one made at 9100 still
                     // stands. attempts is left alone, so an abandoned claim does not count as a
                     // failure.
                     sql::execute(tx,
                                  "UPDATE mam_sync_queue SET claimed_at = 0 WHERE account = ?1"
                                  " AND claimed_at != 0 AND claimed_at < ?2",
                                  account, now - kAbandonedClaimSeconds);
                     // Runs after the step above, so a row just freed can be picked at once.
                     // attempts sorts before enqueued_at: a room that never failed goes ahead of
                     // one that failed once but has waited longer.
                     auto due = sql::first(
                         tx,
                         "SELECT archive_jid, attempts FROM mam_sync_queue WHERE account = ?1"
                         " AND archive_jid != ?1 AND claimed_at = 0 AND retry_after <= ?2"
                         " AND EXISTS (SELECT 1 FROM chats WHERE account = ?1"
                         " AND id = mam_sync_queue.archive_jid AND muc_connected = 1)"
                         " ORDER BY attempts ASC, enqueued_at ASC LIMIT 1",
                         [](SQLite::Statement& row) {
                           return Claimed{sql::text(row, 0), sql::integer(row, 1)};
                         },
                         account, now);
                     if (due) {
                       // Unlike claim, this keeps attempts, so a further defer counts on from the
                       // earlier failures.
                       sql::execute(tx,
                                    "UPDATE mam_sync_queue SET claimed_at = ?3"
                                    " WHERE account = ?1 AND archive_jid = ?2",
                                    account, due->archive_jid, now);
                     }
                     return due;
                   })
      .value();
}

rt::Task<base::Result<std::optional<Claimed>>> claim_next(Pool pool, std::string account,
                                                          std::int64_t now) {
  return on_pool(std::move(pool), [account = std::move(account), now](SQLite::Database& db) {
    return claim_next(db, account, now);
  });
}

// retry_after is a point in time, not a delay; the caller works out the back-off. The row is found
// by its key alone, without a look at who claimed it, so this is for the task that holds the
// claim.
void defer(SQLite::Database& db, const std::string& account, const std::string& archive,
           std::int64_t retry_after) {
  sql::execute(db,
               "UPDATE mam_sync_queue SET claimed_at = 0, attempts = attempts + 1,"
               " retry_after = ?3 WHERE account = ?1 AND archive_jid = ?2",
               account, archive, retry_after);
}

rt::Task<base::Result<void>> defer(Pool pool, std::string account, std::string archive,
                                   std::int64_t retry_after) {
  return on_pool(std::move(pool),
                 [account = std::move(account), archive = std::move(archive),
                  retry_after](SQLite::Database& db) { defer(db, account, archive, retry_after); });
}

// attempts stays as it is, and claim_next sorts by it first, so the row goes behind those with the
// same count but still ahead of rows that failed more often. With retry_after at 0 it is due at
// once.
void release(SQLite::Database& db, const std::string& account, const std::string& archive,
             std::int64_t now) {
  sql::execute(db,
               "UPDATE mam_sync_queue SET claimed_at = 0, retry_after = 0, enqueued_at = ?3"
               " WHERE account = ?1 AND archive_jid = ?2",
               account, archive, now);
}

rt::Task<base::Result<void>> release(Pool pool, std::string account, std::string archive,
                                     std::int64_t now) {
  return on_pool(std::move(pool),
                 [account = std::move(account), archive = std::move(archive),
                  now](SQLite::Database& db) { release(db, account, archive, now); });
}

// Removing an archive that is not queued does nothing. While the row exists,
// mam_range::advance_live_head leaves the archive's head where it is.
void remove(SQLite::Database& db, const std::string& account, const std::string& archive) {
  sql::execute(db, "DELETE FROM mam_sync_queue WHERE account = ?1 AND archive_jid = ?2", account,
               archive);
}

rt::Task<base::Result<void>> remove(Pool pool, std::string account, std::string archive) {
  return on_pool(std::move(pool), [account = std::move(account), archive = std::move(archive)](
                                      SQLite::Database& db) { remove(db, account, archive); });
}

// Claimed rows count as well as waiting ones.
std::int64_t queue_len(SQLite::Database& db, const std::string& account) {
  return sql::first(
             db, "SELECT COUNT(*) FROM mam_sync_queue WHERE account = ?1",
             [](SQLite::Statement& row) { return sql::integer(row, 0); }, account)
      .value_or(0);
}

rt::Task<base::Result<std::int64_t>> queue_len(Pool pool, std::string account) {
  return on_pool(std::move(pool), [account = std::move(account)](SQLite::Database& db) {
    return queue_len(db, account);
  });
}

// Applies the filter of claim_next without the time limit, so the result may lie in the past or be
// 0, meaning a row is due now. MIN over no rows still gives one row, holding NULL, which becomes
// the inner empty optional; value_or flattens the two levels. Claimed rows are left out, even
// abandoned ones, until claim_next frees them.
std::optional<std::int64_t> next_retry_at(SQLite::Database& db, const std::string& account) {
  return sql::first(
             db,
             "SELECT MIN(retry_after) FROM mam_sync_queue WHERE account = ?1"
             " AND archive_jid != ?1 AND claimed_at = 0 AND EXISTS (SELECT 1 FROM chats"
             " WHERE account = ?1 AND id = mam_sync_queue.archive_jid AND muc_connected = 1)",
             [](SQLite::Statement& row) { return sql::optional_integer(row, 0); }, account)
      .value_or(std::nullopt);
}

rt::Task<base::Result<std::optional<std::int64_t>>> next_retry_at(Pool pool, std::string account) {
  return on_pool(std::move(pool), [account = std::move(account)](SQLite::Database& db) {
    return next_retry_at(db, account);
  });
}

// Call it before any task of the new run claims a row, since it would free that claim too.
// Attempts and back-off times survive.
void release_all_claims(SQLite::Database& db) {
  sql::execute(db, "UPDATE mam_sync_queue SET claimed_at = 0 WHERE claimed_at != 0");
}

rt::Task<base::Result<void>> release_all_claims(Pool pool) {
  return on_pool(std::move(pool), [](SQLite::Database& db) { release_all_claims(db); });
}

}  // namespace tessarin_data::db::mam_sync
