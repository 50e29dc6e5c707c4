#pragma once

// The stored presences of contacts' resources (`contact_presence`) and when contacts were last
// seen (`contact_last_seen`), read back as one contact's status. Part of
// tessarin_data::db::presence. Both tables are written by the presence path of the chat state
// (apply_update, delete_account_presence) and the last-activity query.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/occupants.hpp"
#include "tessarin_core/models/presence.hpp"
#include "tessarin_data/db/pool.hpp"
#include "xmpp/jid.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::presence {

// The last presence one resource of a contact sent.
struct StoredResource {
  xmpp::BareJid jid;
  std::string resource;
  // The stored status word ("online", "away", ...).
  std::string status;
  std::optional<std::string> client_name;
  // The low 8 bits of the stored integer.
  std::int8_t priority = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> idle_since;
  std::optional<std::string> status_text;

  bool operator==(const StoredResource&) const = default;
};

// Every stored presence of the account, by resource name (so that a choice among equals is
// the same each time); rows whose JID is empty or no bare JID are left out.
rt::Task<base::Result<std::vector<StoredResource>>> load_presence(Pool pool, std::string account);
// The same on the caller's connection; throws SQLite::Exception.
std::vector<StoredResource> load_presence(SQLite::Database& db, const std::string& account);

// The contact's stored resources with the capabilities string each announced.
rt::Task<base::Result<std::vector<std::pair<std::string, std::optional<std::string>>>>>
load_resource_caps(Pool pool, std::string account, std::string jid);

// Available with the status, idle time and status text of the primary resource (greatest
// priority, then status rank; among equals the one whose resource name sorts first, as in the
// contact list); offline with the last-seen time when no resource is stored. The contact is
// idle since the latest start of idleness only when every resource reports one.
rt::Task<base::Result<tessarin_core::models::ContactStatus>> contact_status(Pool pool,
                                                                            std::string account,
                                                                            std::string jid);

// Stores one presence change of a contact's resource. "unavailable" deletes the resource's row
// and, when that was the contact's last, records the contact as last seen now; any other status
// upserts the row (a client name or capabilities version that the update lacks keeps the stored
// one) and forgets the contact's last-seen record.
rt::Task<base::Result<void>> apply_update(Pool pool, std::string account,
                                          tessarin_core::models::PresenceUpdate update);
// The same on the caller's connection, in a transaction of its own; throws SQLite::Exception.
void apply_update(SQLite::Database& db, const std::string& account,
                  const tessarin_core::models::PresenceUpdate& update);
// Forgets every stored presence of the account (a new session starts without any).
rt::Task<base::Result<void>> delete_account_presence(Pool pool, std::string account);

// Online 3, Dnd 2, Xa 1, every other status 0: how a resource's status counts in the choice of
// the one shown.
int status_rank(std::string_view status_word);

}  // namespace tessarin_data::db::presence
