#pragma once

// The contact directory of each account: the server roster (`roster`) with the nicknames kept
// beside it (`local_nick` given on this device, `remote_nick` published by the contact), its
// version (`roster_versions`), the room bookmarks (`bookmarks`), and the contact and group
// lists built from them with presences, chats and avatars. tessarin_data::db::roster; the
// sources are roster.cpp and the folder roster/.
//
// Functions that take a pool run one statement, or one "BEGIN IMMEDIATE" transaction, and
// give the database's error unchanged; a missing row is none. Those that take a connection
// run on it and throw SQLite::Exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/db/roster_item.hpp"
#include "xmpp/jid.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::roster {

// The display name of a roster row `r`: the first non-empty of the local nick, the roster
// name and the published nick; NULL when all are empty.
inline constexpr std::string_view kDisplayNameSql =
    "COALESCE(NULLIF(r.local_nick, ''), NULLIF(r.name, ''), NULLIF(r.remote_nick, ''))";

// The groups as a compact JSON array of strings; '' when they cannot be written.
std::string encode_groups(const std::vector<std::string>& groups);
// The groups of a `groups_json` value; anything but a JSON array of strings reads as none.
std::vector<std::string> decode_groups(std::string_view text);

// The status of two presences together: Online over Dnd over Xa; any other pair (Away,
// Offline, Unknown) gives Away. Folding a contact's resources from Away gives its status.
tessarin_core::enums::PresenceStatus merge_presence(tessarin_core::enums::PresenceStatus current,
                                                    std::string_view status_word);

// Writes one item on the caller's connection: name, subscription, ask and groups replace the
// stored ones; the nicknames of an existing row stay.
void upsert_item(SQLite::Database& db, const std::string& account, const RosterItem& item);
// Deletes the contact's row, nicknames included.
void remove_item(SQLite::Database& db, const std::string& account, const std::string& jid);

// Replaces the account's roster in one transaction: items with subscription remove are left
// out, and the stored rows of JIDs the list does not keep are deleted (nicknames too), in
// statements of a bounded number of values, so a roster of any size is replaced. Gives the
// items whose name differs from the stored one (or that had no row), in list order. On any
// failure nothing changes.
rt::Task<base::Result<std::vector<RosterItem>>> replace_roster(Pool pool, std::string account,
                                                               std::vector<RosterItem> items);
rt::Task<base::Result<void>> set_roster_version(Pool pool, std::string account,
                                                std::string version);
// The version of the roster last stored; none before the first.
rt::Task<base::Result<std::optional<std::string>>> load_roster_version(Pool pool,
                                                                       std::string account);

// The nickname the user gives the contact on this device; a JID without a row gets one with
// every other column at its default. The empty nick removes it.
rt::Task<base::Result<void>> set_local_nick(Pool pool, std::string account, std::string jid,
                                            std::string nick);
// The contact's display name; none for the empty JID (nothing is read), without a row, or
// when all three names are empty.
rt::Task<base::Result<std::optional<std::string>>> display_name(Pool pool, std::string account,
                                                                std::string jid);
// One roster entry; an unknown subscription word reads as none, broken groups as none.
rt::Task<base::Result<std::optional<RosterItem>>> load_roster_item(Pool pool, std::string account,
                                                                   std::string jid);
// The account's roster as bare JIDs (the text before the first "/"), in row order, each once;
// empty ones are left out.
rt::Task<base::Result<std::vector<std::string>>> load_roster_jids(Pool pool, std::string account);
// The JIDs the account knows: roster contacts, bookmarked rooms and room members, each parsed
// as a bare JID (what does not parse is left out).
rt::Task<base::Result<std::vector<xmpp::BareJid>>> load_known_jids(Pool pool, std::string account);

// One bookmark. `pinned` and `notification_setting` come from the server's bookmark; a stored
// one reads them as false and none.
struct BookmarkRow {
  std::string room_jid;
  std::string nick;
  bool autojoin = false;
  std::string name;
  // The extension elements as XML text, unparsed.
  std::string extensions_xml;
  bool pinned = false;
  std::optional<tessarin_core::enums::NotificationSetting> notification_setting;

  bool operator==(const BookmarkRow&) const = default;
};

// Inserts the bookmark, or gives the stored one the new nickname, autojoin and name (even
// empty ones); its extensions stay.
rt::Task<base::Result<void>> upsert_bookmark(Pool pool, std::string account, std::string room,
                                             std::string nick, bool autojoin, std::string name);
rt::Task<base::Result<std::optional<BookmarkRow>>> load_bookmark(Pool pool, std::string account,
                                                                 std::string room);
// The bookmark's name and autojoin flag.
rt::Task<base::Result<std::optional<std::pair<std::string, bool>>>> bookmark_name_and_autojoin(
    Pool pool, std::string account, std::string room);
// The account's bookmarks that ask for autojoin, as (room JID, nickname), by room JID.
rt::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> load_autojoin_bookmarks(
    Pool pool, std::string account);
// The stored room JIDs that no room of `rooms` matches exactly.
rt::Task<base::Result<std::vector<std::string>>> stale_bookmarks(Pool pool, std::string account,
                                                                 std::vector<std::string> rooms);
// The bookmark's extension elements other than the pin marker, as XML text.
rt::Task<base::Result<void>> set_bookmark_extensions(Pool pool, std::string account,
                                                     std::string room, std::string extensions);
rt::Task<base::Result<void>> delete_bookmark(Pool pool, std::string account, std::string room);

// One roster contact.
struct ContactRow {
  std::string jid;
  // The display name; '' when all three names are empty.
  std::string display_name;
  std::string local_nick;
  // The stored resources folded by merge_presence; Offline without any.
  tessarin_core::enums::PresenceStatus presence_status =
      tessarin_core::enums::PresenceStatus::Offline;
  // The distinct non-empty client names of the resources, in the order met, joined by ", ".
  std::string client_names;
  // The status text of the best resource (greatest priority, then status rank; the first of
  // equals); '' without one.
  std::string status_text;
  // '' when it has no avatar or the lookup failed.
  std::string avatar_url;
  bool is_service = false;
  // A stored resource advertises the attention feature through its capabilities.
  bool supports_attention = false;

  bool operator==(const ContactRow&) const = default;
};

// One bookmarked group chat, with the state of its chat row (defaults without one).
struct GroupRow {
  std::string room_jid;
  std::string nick;
  bool autojoin = false;
  // The chat's name when it is not empty, else the bookmark's.
  std::string name;
  // '' when it has no avatar or the lookup failed.
  std::string avatar_url;
  std::string room_subject;
  bool muc_connected = false;
  bool muc_syncing = false;
  bool room_join_pending = false;
  // None when unset or not one of the known words.
  std::optional<tessarin_core::enums::NotificationSetting> notification_setting;

  bool operator==(const GroupRow&) const = default;
};

// Every roster contact of the account by JID (byte order). Fails only when the roster query
// fails: presences, services and capabilities that cannot be read count as none.
rt::Task<base::Result<std::vector<ContactRow>>> load_contacts(Pool pool, std::string account);
// Every bookmarked group chat of the account by room JID (byte order); fails only when its
// query fails.
rt::Task<base::Result<std::vector<GroupRow>>> load_groups(Pool pool, std::string account);
// The same rows on the caller's connection, without avatar URLs.
std::vector<GroupRow> load_groups(SQLite::Database& db, const std::string& account);

}  // namespace tessarin_data::db::roster
