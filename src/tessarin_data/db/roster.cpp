/*
 * Stores and reads each account's roster rows and roster version, and folds two presences into
 * one. The pool functions are coroutines that take their arguments by value and pass the pool a
 * lambda borrowing them by reference; the arguments live in the coroutine frame, so they outlast
 * the awaited database work. A full roster is written by running the single-item upsert over the
 * list and then deleting what is left over, all inside one transaction. Groups travel as one JSON
 * text column, encoded on write and decoded on read.
 */
#include "tessarin_data/db/roster.hpp"

#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/json_texts.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::roster {
namespace {

namespace enums = tessarin_core::enums;

// Deletes the account's rows of `jids`, in statements within the bound-value limit.
void delete_roster_rows(SQLite::Database& db, const std::string& account,
                        std::span<const std::string* const> jids) {
  // The 1 accounts for the account, which each statement binds beside the JIDs of its chunk.
  sql::for_each_chunk(jids, 1, [&](std::span<const std::string* const> chunk) {
    // The statement is built anew for each chunk because the number of placeholders follows the
    // chunk's size.
    SQLite::Statement deleting(db, "DELETE FROM roster WHERE account = ? AND jid IN (" +
                                       sql::placeholders(chunk.size()) + ")");
    deleting.bind(1, account);
    // Parameter 1 is the account, so the increment before each bind puts the JIDs at 2 and up: a
    // chunk of three fills 2, 3 and 4.
    int index = 1;
    for (const std::string* jid : chunk) deleting.bind(++index, *jid);
    deleting.exec();
  });
}

}  // namespace

std::string encode_groups(const std::vector<std::string>& groups) {
  return json_texts::encode(groups).value_or(std::string());
}

std::vector<std::string> decode_groups(std::string_view text) {
  return json_texts::decode(text);
}

enums::PresenceStatus merge_presence(enums::PresenceStatus current, std::string_view status_word) {
  using enum enums::PresenceStatus;
  const enums::PresenceStatus other = enums::from_protocol<enums::PresenceStatus>(status_word);
  // The ranks are tried from the strongest down and either side may match, so argument order does
  // not matter. Xa with "dnd" fails on Online, then matches Dnd through the word and gives Dnd.
  for (enums::PresenceStatus ranked : {Online, Dnd, Xa}) {
    if (current == ranked || other == ranked) return ranked;
  }
  // Two offline presences also end here, so a fold never gives Offline; a caller has to supply
  // that itself for a contact without resources.
  return Away;
}

void upsert_item(SQLite::Database& db, const std::string& account, const RosterItem& item) {
  // An update on conflict keeps the row, and with it the nickname columns this statement does not
  // list. Deleting and inserting again would lose them.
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
    // A snapshot of the names before any write. Both the name comparison and the search for
    // leftover rows need the old state, so it has to be read before the first upsert.
    std::unordered_map<std::string, std::string> stored;
    for (auto& [jid, name] : sql::collect(
             db, "SELECT jid, name FROM roster WHERE account = ?1",
             [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::text(row, 1)); },
             account)) {
      stored.insert_or_assign(std::move(jid), std::move(name));
    }
    std::vector<RosterItem> changed;
    // The views point into the JIDs of `items`, so the list must stay unmodified until the
    // leftover rows are found. That is why changed items are copied, not moved.
    std::unordered_set<std::string_view> kept;
    kept.reserve(items.size());
    for (const RosterItem& item : items) {
      // A skipped item is not added to `kept` either, so a row stored for its JID is deleted below
      // unless another item of the list keeps it.
      if (item.subscription == xmpp::roster::Subscription::Remove) continue;
      auto found = stored.find(item.jid);
      // The comparison is with the snapshot, which the loop does not update. With "Ann" stored and
      // the JID listed as "Ann" and then "Bob", only the second counts as changed, and its upsert,
      // being the later one, decides the stored name.
      if (found == stored.end() || found->second != item.name) changed.push_back(item);
      upsert_item(db, account, item);
      kept.insert(item.jid);
    }
    // The rows to delete are the stored ones the list does not keep: naming them, rather than
    // the kept ones, lets the deletion run in statements of bounded size.
    std::vector<const std::string*> gone;
    // The pointers refer to keys of `stored`, which is not touched again before the deletion has
    // run. An empty list keeps nothing, so every stored row ends up here.
    for (const auto& [jid, name] : stored) {
      if (!kept.contains(jid)) gone.push_back(&jid);
    }
    delete_roster_rows(db, account, gone);
    return changed;
  });
}

rt::Task<base::Result<void>> set_roster_version(Pool pool, std::string account,
                                                std::string version) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The conflict target is the account alone, so an account has one version row and a later call
    // overwrites it.
    sql::execute(db,
                 "INSERT INTO roster_versions (account, version) VALUES (?1, ?2)"
                 " ON CONFLICT(account) DO UPDATE SET version = excluded.version",
                 account, version);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::string>>> load_roster_version(Pool pool,
                                                                       std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return sql::first(
            db, "SELECT version FROM roster_versions WHERE account = ?1",
            [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
      });
}

rt::Task<base::Result<void>> set_local_nick(Pool pool, std::string account, std::string jid,
                                            std::string nick) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Only the nickname is updated on conflict, so the name, subscription and groups of an
    // existing row stay. A row created here for a JID outside the server's list is deleted by the
    // next replace_roster that does not keep that JID.
    sql::execute(db,
                 "INSERT INTO roster (account, jid, local_nick) VALUES (?1, ?2, ?3)"
                 " ON CONFLICT(account, jid) DO UPDATE SET local_nick = excluded.local_nick",
                 account, jid, nick);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::string>>> display_name(Pool pool, std::string account,
                                                                std::string jid) {
  if (jid.empty()) co_return std::nullopt;
  // Built once and kept for the life of the program. The table alias has to be `r`, since the
  // shared name expression refers to its columns through it.
  static const std::string text = "SELECT " + std::string(kDisplayNameSql) +
                                  " FROM roster r WHERE r.account = ?1 AND r.jid = ?2";
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        // The row reader itself gives an optional, so the result is an optional inside an
        // optional. value_or flattens it: a missing row and a NULL name both become none.
        return sql::first(
                   db, text.c_str(),
                   [](SQLite::Statement& row) { return sql::optional_text(row, 0); }, account, jid)
            .value_or(std::nullopt);
      });
}

rt::Task<base::Result<std::optional<RosterItem>>> load_roster_item(Pool pool, std::string account,
                                                                   std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<RosterItem>> {
    return sql::first(
        db,
        "SELECT jid, name, subscription, ask, groups_json FROM roster"
        " WHERE account = ?1 AND jid = ?2",
        [](SQLite::Statement& row) {
          // Designated initialisers must follow the order in which RosterItem declares its fields,
          // so the column numbers do not ascend. They count positions in the SELECT list: 2 is the
          // subscription, 3 ask, 4 the groups.
          return RosterItem{
              .jid = sql::text(row, 0),
              .name = sql::text(row, 1),
              .groups = decode_groups(sql::text(row, 4)),
              .ask = sql::integer(row, 3) != 0,
              .subscription = xmpp::roster::parse_subscription(sql::text(row, 2)),
          };
        },
        account, jid);
  });
}

rt::Task<base::Result<std::vector<std::string>>> load_roster_jids(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> jids;
    std::unordered_set<std::string> seen;
    sql::Prepared query(db, "SELECT jid FROM roster WHERE account = ?1");
    sql::bind(*query, account);
    while (query->executeStep()) {
      std::string jid = sql::text(*query, 0);
      // Without a slash, find gives npos, the greatest size, and min keeps the whole text.
      // "a@x/phone" has its slash at 3 and becomes "a@x"; "/phone" becomes empty and is dropped
      // below.
      jid.resize(std::min(jid.size(), jid.find('/')));
      // The set takes its own copy before the text is moved into the list, and its insert reports
      // whether the JID is new, so the first occurrence sets the position.
      if (!jid.empty() && seen.insert(jid).second) jids.push_back(std::move(jid));
    }
    return jids;
  });
}

rt::Task<base::Result<std::vector<xmpp::BareJid>>> load_known_jids(Pool pool, std::string account) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<xmpp::BareJid>> {
        std::vector<xmpp::BareJid> jids;
        // UNION drops equal texts across the three tables, and ?1 is bound once for all of them.
        // Duplicates are removed before parsing, so differing texts that parse to the same JID
        // would each give an entry.
        sql::Prepared query(db,
                            "SELECT jid FROM roster WHERE account = ?1"
                            " UNION SELECT room_jid FROM bookmarks WHERE account = ?1"
                            " UNION SELECT member_jid FROM muc_members WHERE account = ?1");
        sql::bind(*query, account);
        while (query->executeStep()) {
          if (auto jid = tessarin_core::models::parse_jid<xmpp::BareJid>(sql::text(*query, 0))) {
            jids.push_back(std::move(*jid));
          }
        }
        return jids;
      });
}

}  // namespace tessarin_data::db::roster
