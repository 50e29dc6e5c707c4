/*
 * Reads an account's queue of peers awaiting an announcement and deletes single entries from it.
 * Loading leaves the rows in place, so an entry is returned again until remove_announce_peer is
 * called with the same peer and namespace.
 */
#include "tessarin_data/db/push_omemo.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::push_omemo {

rt::Task<base::Result<std::vector<AnnouncePeer>>> load_announce_queue(Pool pool,
                                                                      std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<AnnouncePeer>> {
    return sql::collect(
        db,
        "SELECT peer_jid, namespace FROM push_omemo_announce_queue WHERE account = ?1"
        " ORDER BY rowid",
        [](SQLite::Statement& row) {
          return AnnouncePeer{sql::text(row, 0), sql::text(row, 1)};
        },
        account);
  });
}

rt::Task<base::Result<void>> remove_announce_peer(Pool pool, std::string account, std::string peer,
                                                  std::string ns) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The namespace is part of the match, so the same peer queued under another namespace keeps
    // that row. Deleting an entry that does not exist succeeds.
    sql::execute(db,
                 "DELETE FROM push_omemo_announce_queue"
                 " WHERE account = ?1 AND peer_jid = ?2 AND namespace = ?3",
                 account, peer, ns);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::push_omemo
