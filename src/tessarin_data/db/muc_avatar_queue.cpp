#include "tessarin_data/db/muc_avatar_queue.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::muc_avatar_queue {

rt::Task<base::Result<void>> enqueue(Pool pool, std::string account, std::string room,
                                     std::string nick, std::string occupant_jid, std::string hash) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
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

}  // namespace tessarin_data::db::muc_avatar_queue
