/*
 * Reads an account's queue of rooms and deletes single rooms from it. Loading changes nothing in
 * the table, so a room comes back on the next load until remove_catchup is called for it.
 */
#include "tessarin_data/db/push_muc.hpp"

#include <utility>

#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::push_muc {

rt::Task<base::Result<std::vector<CatchupEntry>>> load_catchup_queue(Pool pool,
                                                                     std::string account) {
  using Row = std::pair<std::string, std::string>;
  auto rows = co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<Row>> {
    return sql::collect(
        db, "SELECT room_jid, nick FROM push_muc_catchup_queue WHERE account = ?1 ORDER BY rowid",
        [](SQLite::Statement& row) { return Row(sql::text(row, 0), sql::text(row, 1)); }, account);
  });
  if (!rows) co_return std::move(rows.error());
  // The rows are already copied out of the database here, so the JIDs are parsed after the pool's
  // work is done. A text that does not parse is skipped without failing the load.
  std::vector<CatchupEntry> entries;
  for (auto& [room, nick] : *rows) {
    if (auto jid = tessarin_core::models::parse_jid<xmpp::BareJid>(room)) {
      entries.push_back({std::move(*jid), std::move(nick)});
    }
  }
  co_return entries;
}

rt::Task<base::Result<void>> remove_catchup(Pool pool, std::string account, std::string room) {
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    // The room is matched as stored text, not as a parsed JID. If no row matches, nothing is
    // deleted and the call still succeeds.
    sql::execute(db, "DELETE FROM push_muc_catchup_queue WHERE account = ?1 AND room_jid = ?2",
                 account, room);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::push_muc
