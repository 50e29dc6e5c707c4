#pragma once

// The server roster of each account (`roster`) and its version (`roster_versions`). Part of
// tessarin_data::db::roster. The nicknames kept beside the server's data (`local_nick`,
// `remote_nick`) are never written here.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/db/roster_item.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::roster {

// The groups as a compact JSON array of strings; '' when they cannot be written.
std::string encode_groups(const std::vector<std::string>& groups);
// The groups of a `groups_json` value; anything but a JSON array of strings reads as none.
std::vector<std::string> decode_groups(std::string_view text);

// Writes one item on the caller's connection: name, subscription, ask and groups replace the
// stored ones; the nicknames of an existing row stay. Throws SQLite::Exception.
void upsert_item(SQLite::Database& db, const std::string& account, const RosterItem& item);
// Deletes the contact's row, nicknames included. Throws SQLite::Exception.
void remove_item(SQLite::Database& db, const std::string& account, const std::string& jid);

// Replaces the account's roster in one transaction: items with subscription remove are left
// out, rows of JIDs the list does not keep are deleted. Gives the items whose name differs from
// the stored one (or that had no row), in list order. On any failure nothing changes.
rt::Task<base::Result<std::vector<RosterItem>>> replace_roster(Pool pool, std::string account,
                                                               std::vector<RosterItem> items);
rt::Task<base::Result<void>> set_roster_version(Pool pool, std::string account,
                                                std::string version);

}  // namespace tessarin_data::db::roster
