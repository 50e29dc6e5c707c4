/*
 * Keeps the avatar fetch queue in one table, where a row's state follows from claimed_at and
 * attempts. A row is queued unclaimed, claim_batch stamps it with the current time, and then
 * either remove deletes it or record_failure frees it for another try. A row whose attempts reach
 * the caller's maximum stays in the table but is no longer claimed until a new hash resets it.
 */
#include "tessarin_data/db/muc_avatar_queue.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::muc_avatar_queue {

rt::Task<base::Result<void>> enqueue(Pool pool, std::string account, std::string room,
                                     std::string nick, std::string occupant_jid, std::string hash) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The WHERE belongs to the update: with an equal hash the conflict changes nothing at all, not
    // even the room or nick.
    sql::execute(db,
                 "INSERT INTO muc_avatar_fetch_queue (account, room_jid, nick, occupant_jid, hash)"
                 " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account, occupant_jid) DO UPDATE SET"
                 " room_jid = excluded.room_jid, nick = excluded.nick, hash = excluded.hash,"
                 " attempts = 0, claimed_at = NULL"
                 " WHERE muc_avatar_fetch_queue.hash != excluded.hash",
                 account, room, nick, occupant_jid, hash);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<QueuedMucAvatar>>> claim_batch(Pool pool, std::string account,
                                                                 std::int64_t max_attempts,
                                                                 std::int64_t limit,
                                                                 std::int64_t now) {
  co_return co_await pool.transaction(
      [&](SQLite::Database& db) -> base::Result<std::vector<QueuedMucAvatar>> {
        // ?4 is the cutoff, not the time itself. With now at 1000 it is 400, so a claim made at
        // 399 is free again and one made at 400 is not.
        auto rows = sql::collect(
            db,
            "SELECT rowid, room_jid, nick, occupant_jid, hash FROM muc_avatar_fetch_queue\n"
            "WHERE account = ?1 AND (claimed_at IS NULL OR claimed_at < ?4) AND attempts < ?2\n"
            "ORDER BY rowid LIMIT ?3",
            [](SQLite::Statement& row) {
              return QueuedMucAvatar{sql::integer(row, 0), sql::text(row, 1), sql::text(row, 2),
                                     sql::text(row, 3), sql::text(row, 4)};
            },
            account, max_attempts, limit, now - kAbandonedClaim.count());
        // Claiming leaves attempts alone, so a fetch that never reports back costs no attempt. The
        // select and these updates need the shared transaction, or two callers could pick the same
        // rows.
        for (const QueuedMucAvatar& row : rows) {
          sql::execute(db, "UPDATE muc_avatar_fetch_queue SET claimed_at = ?2 WHERE rowid = ?1",
                       row.rowid, now);
        }
        return rows;
      });
}

rt::Task<base::Result<void>> record_failure(Pool pool, std::string account,
                                            std::string occupant_jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Clearing claimed_at makes the row claimable at once, without waiting for the claim to
    // expire.
    sql::execute(db,
                 "UPDATE muc_avatar_fetch_queue SET attempts = attempts + 1, claimed_at = NULL\n"
                 "WHERE account = ?1 AND occupant_jid = ?2",
                 account, occupant_jid);
    return base::ok();
  });
}

rt::Task<base::Result<void>> remove(Pool pool, std::string account, std::string occupant_jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM muc_avatar_fetch_queue WHERE account = ?1 AND occupant_jid = ?2",
                 account, occupant_jid);
    return base::ok();
  });
}

rt::Task<base::Result<void>> clear_room(Pool pool, std::string account, std::string room) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Claimed rows go too; a later record_failure for one of them matches nothing and still
    // succeeds.
    sql::execute(db, "DELETE FROM muc_avatar_fetch_queue WHERE account = ?1 AND room_jid = ?2",
                 account, room);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::muc_avatar_queue
