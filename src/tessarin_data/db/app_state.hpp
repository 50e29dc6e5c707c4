#pragma once

// The application-state table `app_state`: one text value per key for the whole installation
// (the account in use, an explicit logout, the location audience, live-location sharing, and
// single values that other subsystems keep here through get and set). A key without a row has
// no value, which differs from a row holding the empty text. Rows are never deleted.
//
// Writes run in transactions begun with "BEGIN IMMEDIATE", so the keys that change together
// are never seen half changed, also by the push helper program that writes the same file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::app_state {

inline constexpr std::string_view kLogTarget = "tessarin_data::db::app_state";

inline constexpr std::string_view kActiveAccount = "active_account";
inline constexpr std::string_view kExplicitLogout = "explicit_logout";
inline constexpr std::string_view kOmemoDeviceLabel = "omemo_device_label";
inline constexpr std::string_view kLocationWhitelist = "location_whitelist";
inline constexpr std::string_view kLiveLocations = "live_locations";

// The JIDs that may see the user's location, in insertion order, compared byte for byte.
struct LocationWhitelist {
  std::vector<std::string> jids;

  LocationWhitelist() = default;
  // Inserts the JIDs in order: duplicates are dropped, the first keeps its place.
  explicit LocationWhitelist(const std::vector<std::string>& list);

  bool contains(std::string_view jid) const;
  // Appends the JID; false, changing nothing, when it is there already.
  bool insert(std::string jid);
  // Removes every entry equal to the JID; true when there was one.
  bool remove(std::string_view jid);

  bool operator==(const LocationWhitelist&) const = default;
};

// One running live-location share.
struct StoredLiveLocation {
  std::string chat_id;
  bool is_group = false;
  std::string session_id;
  std::int64_t expires_ts = 0;
};

// The live-location shares that must be found again after a restart, with the last fix.
struct StoredLiveLocationState {
  std::vector<StoredLiveLocation> sessions;
  // Written as null when not finite.
  double latitude = 0;
  double longitude = 0;
  std::int64_t fix_recorded_ts = 0;
};

// The compact JSON texts stored under kLocationWhitelist and kLiveLocations.
std::string to_json(const LocationWhitelist& whitelist);
std::string to_json(const StoredLiveLocationState& state);
// The whitelist of a stored text: members other than "jids" are ignored, a missing one gives
// an empty list; a text that does not read (not JSON, "jids" not an array of strings or given
// twice, text after the value) gives an empty whitelist too.
LocationWhitelist location_whitelist_from_json(std::string_view text);
// The live-location state of a stored text; an error when it is not that record's JSON.
base::Result<StoredLiveLocationState> live_location_state_from_json(std::string_view text);

// The value of the key; none when it has no row.
rt::Task<base::Result<std::optional<std::string>>> get(Pool pool, std::string key);
// Stores the value under the key (inserted or replaced).
rt::Task<base::Result<void>> set(Pool pool, std::string key, std::string value);

// The account in use; none when the key is missing or empty.
rt::Task<base::Result<std::optional<std::string>>> active_account(Pool pool);
// True exactly when explicit_logout holds the text "1".
rt::Task<base::Result<bool>> is_explicit_logout(Pool pool);
// active_account = the JID as given, explicit_logout = "0", in one transaction.
rt::Task<base::Result<void>> set_active_account(Pool pool, std::string jid);
// Logs " tx_begin_wait op=mark_explicit_logout", then stores explicit_logout = "1" and an empty
// active_account in one transaction.
rt::Task<base::Result<void>> mark_explicit_logout(Pool pool);
// The label published with the own OMEMO device: the stored one, or "Tessarin" when it is
// missing or empty.
rt::Task<base::Result<std::string>> omemo_device_label(Pool pool);
// The stored whitelist; see location_whitelist_from_json. Only a database error is an error.
rt::Task<base::Result<LocationWhitelist>> location_whitelist(Pool pool);
// The record is written out as JSON before these return.
rt::Task<base::Result<void>> set_location_whitelist(Pool pool, const LocationWhitelist& whitelist);
rt::Task<base::Result<void>> set_live_location_state(Pool pool,
                                                     const StoredLiveLocationState& state);

// The content of the legacy file `account_state.json`.
struct LegacyAccountState {
  std::string last_profile;
  std::string last_jid;
  bool explicit_logout = false;
};

// The state of a legacy file: unknown members are ignored; a listed member of another JSON
// type (null included) or given twice, or a text that is not one JSON object, is an error.
base::Result<LegacyAccountState> legacy_account_state_from_json(std::string_view text);

// Moves what `account_state.json` (configuration directory) says into active_account and
// explicit_logout once, unless the table already has an account or a logout, then deletes it
// and the marker `had_saved_profile` (cache directory). A file that cannot be read or parsed is
// deleted without effect. A database error ends the import with both files kept, for the next
// opening to try again.
rt::Task<base::Result<void>> import_legacy_account_state(Pool pool);

}  // namespace tessarin_data::db::app_state
