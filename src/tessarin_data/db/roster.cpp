#include "tessarin_data/db/roster.hpp"

#include <unordered_map>
#include <utility>

#include "tessarin_data/db/json_texts.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::roster {

std::string encode_groups(const std::vector<std::string>& groups) {
  return json_texts::encode(groups).value_or(std::string());
}

std::vector<std::string> decode_groups(std::string_view text) {
  return json_texts::decode(text);
}

void upsert_item(SQLite::Database& db, const std::string& account, const RosterItem& item) {
  sql::execute(db,
               "INSERT INTO roster (account, jid, name, subscription, ask, groups_json)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account, jid) DO UPDATE SET"
               " name = excluded.name, subscription = excluded.subscription,"
               " ask = excluded.ask, groups_json = excluded.groups_json",
               account, item.jid, item.name, xmpp::roster::subscription_name(item.subscription),
               item.ask, encode_groups(item.groups));
}

void remove_item(SQLite::Database& db, const std::string& account, const std::string& jid) {
  sql::execute(db, "DELETE FROM roster WHERE account = ?1 AND jid = ?2", account, jid);
}

rt::Task<base::Result<std::vector<RosterItem>>> replace_roster(Pool pool, std::string account,
                                                               std::vector<RosterItem> items) {
  co_return co_await pool.transaction([&](SQLite::Database& db)
                                          -> base::Result<std::vector<RosterItem>> {
    std::unordered_map<std::string, std::string> stored;
    for (auto& [jid, name] : sql::collect(
             db, "SELECT jid, name FROM roster WHERE account = ?1",
             [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::text(row, 1)); },
             account)) {
      stored.insert_or_assign(std::move(jid), std::move(name));
    }
    std::vector<RosterItem> changed;
    std::vector<const std::string*> kept;
    kept.reserve(items.size());
    for (const RosterItem& item : items) {
      if (item.subscription == xmpp::roster::Subscription::Remove) continue;
      auto found = stored.find(item.jid);
      if (found == stored.end() || found->second != item.name) changed.push_back(item);
      upsert_item(db, account, item);
      kept.push_back(&item.jid);
    }
    if (kept.empty()) {
      sql::execute(db, "DELETE FROM roster WHERE account = ?1", account);
      return changed;
    }
    std::string text = "DELETE FROM roster WHERE account = ? AND jid NOT IN (";
    for (std::size_t i = 0; i < kept.size(); ++i) text += i == 0 ? "?" : ", ?";
    text += ")";
    SQLite::Statement deleting(db, text);
    deleting.bind(1, account);
    int index = 1;
    for (const std::string* jid : kept) deleting.bind(++index, *jid);
    deleting.exec();
    return changed;
  });
}

rt::Task<base::Result<void>> set_roster_version(Pool pool, std::string account,
                                                std::string version) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "INSERT INTO roster_versions (account, version) VALUES (?1, ?2)"
                 " ON CONFLICT (account) DO UPDATE SET version = excluded.version",
                 account, version);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::roster
