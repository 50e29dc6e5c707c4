/*
 * Stores and reads single text values by key, and builds the typed settings on top of that. Reads
 * go through get, which keeps a missing row apart from a database error; each typed reader then
 * decides what missing or empty means. Writes end in set_all, so keys that belong together change
 * in one transaction. Structured values pass through JSON, driven by the member tables in the
 * middle, which must precede the conversion functions that use them.
 */
#include "tessarin_data/db/app_state.hpp"

#include <algorithm>
#include <span>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/json_form.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::app_state {
namespace {

namespace json = tessarin_core::json_form;

constexpr std::string_view kDefaultDeviceLabel = "Tessarin";

using Pair = std::pair<std::string_view, std::string_view>;

// Stores the pairs in order in one immediate transaction.
rt::Task<base::Result<void>> set_all(Pool pool, std::span<const Pair> pairs) {
  // The pairs are only views, so the caller must keep both the array and the texts alive until
  // this task has ended. If a key occurs twice, the later value wins.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const auto& [key, value] : pairs) {
      sql::execute(db,
                   "INSERT INTO app_state (key, value) VALUES (?1, ?2)"
                   " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, value);
    }
    return base::ok();
  });
}

}  // namespace
}  // namespace tessarin_data::db::app_state

namespace tessarin_core::json_form {

using tessarin_data::db::app_state::LegacyAccountState;
using tessarin_data::db::app_state::LocationWhitelist;
using tessarin_data::db::app_state::StoredLiveLocation;
using tessarin_data::db::app_state::StoredLiveLocationState;

// A template can only be specialised in a namespace enclosing it, so the file switches namespace
// here. The quoted names are the stored format: renaming "jids" would make existing lists read as
// empty.
inline constexpr auto kWhitelistMembers = std::make_tuple(member("jids", &LocationWhitelist::jids));
template <>
struct Codec<LocationWhitelist> : RecordCodec<LocationWhitelist, kWhitelistMembers> {};

inline constexpr auto kLiveLocationMembers =
    std::make_tuple(member("chat_id", &StoredLiveLocation::chat_id),
                    member("is_group", &StoredLiveLocation::is_group),
                    member("session_id", &StoredLiveLocation::session_id),
                    member("expires_ts", &StoredLiveLocation::expires_ts));
// Has to be declared before the state record's codec is used, since that record holds a vector of
// these.
template <>
struct Codec<StoredLiveLocation> : RecordCodec<StoredLiveLocation, kLiveLocationMembers> {};

inline constexpr auto kLiveStateMembers =
    std::make_tuple(member("sessions", &StoredLiveLocationState::sessions),
                    member("latitude", &StoredLiveLocationState::latitude),
                    member("longitude", &StoredLiveLocationState::longitude),
                    member("fix_recorded_ts", &StoredLiveLocationState::fix_recorded_ts));
template <>
struct Codec<StoredLiveLocationState> : RecordCodec<StoredLiveLocationState, kLiveStateMembers> {};

inline constexpr auto kLegacyMembers =
    std::make_tuple(member("last_profile", &LegacyAccountState::last_profile),
                    member("last_jid", &LegacyAccountState::last_jid),
                    member("explicit_logout", &LegacyAccountState::explicit_logout));
template <>
struct Codec<LegacyAccountState> : RecordCodec<LegacyAccountState, kLegacyMembers> {};

}  // namespace tessarin_core::json_form

namespace tessarin_data::db::app_state {

LocationWhitelist::LocationWhitelist(const std::vector<std::string>& list) {
  // Each insert searches the whole list, so the cost grows with the square of its length; a, b, a
  // gives a, b.
  for (const auto& jid : list) insert(jid);
}

bool LocationWhitelist::contains(std::string_view jid) const {
  return std::ranges::find(jids, jid) != jids.end();
}

bool LocationWhitelist::insert(std::string jid) {
  if (contains(jid)) return false;
  jids.push_back(std::move(jid));
  return true;
}

bool LocationWhitelist::remove(std::string_view jid) {
  // jids is public and can be filled without insert, so equal entries are possible; erase removes
  // them all and returns how many there were.
  return std::erase(jids, jid) != 0;
}

std::string to_json(const LocationWhitelist& whitelist) {
  return json::to_text(whitelist);
}

std::string to_json(const StoredLiveLocationState& state) {
  return json::to_text(state);
}

LocationWhitelist location_whitelist_from_json(std::string_view text) {
  // An unreadable text turns into an empty list instead of an error, so nobody is taken to be
  // allowed.
  return json::from_text<LocationWhitelist>(text).value_or(LocationWhitelist());
}

base::Result<StoredLiveLocationState> live_location_state_from_json(std::string_view text) {
  return json::from_text<StoredLiveLocationState>(text);
}

base::Result<LegacyAccountState> legacy_account_state_from_json(std::string_view text) {
  return json::from_text<LegacyAccountState>(text);
}

rt::Task<base::Result<std::optional<std::string>>> get(Pool pool, std::string key) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        // Two layers of result: an error when the database fails, an empty optional when the key
        // has no row.
        return sql::first(
            db, "SELECT value FROM app_state WHERE key = ?1",
            [](SQLite::Statement& row) { return sql::text(row, 0); }, key);
      });
}

rt::Task<base::Result<void>> set(Pool pool, std::string key, std::string value) {
  // The pair views key and value in this coroutine's frame. Awaiting set_all, rather than
  // returning its task, keeps them alive until the write is done.
  const Pair pairs[] = {{key, value}};
  co_return co_await set_all(std::move(pool), pairs);
}

rt::Task<base::Result<std::optional<std::string>>> active_account(Pool pool) {
  auto value = co_await get(std::move(pool), std::string(kActiveAccount));
  // Tests in turn for no error, a row present and an empty text, which is what
  // mark_explicit_logout leaves behind. An error passes through unchanged.
  if (value && *value && (*value)->empty()) value->reset();
  co_return value;
}

rt::Task<base::Result<bool>> is_explicit_logout(Pool pool) {
  auto value = co_await get(std::move(pool), std::string(kExplicitLogout));
  if (!value) co_return std::move(value.error());
  // A missing row is an empty optional, which never equals "1", so it reads as no logout, just
  // like "0".
  co_return *value == "1";
}

rt::Task<base::Result<void>> set_active_account(Pool pool, std::string jid) {
  // Both keys go in one transaction, so a reader cannot see the new account together with an old
  // logout flag.
  const Pair pairs[] = {{kActiveAccount, jid}, {kExplicitLogout, "0"}};
  co_return co_await set_all(std::move(pool), pairs);
}

rt::Task<base::Result<void>> mark_explicit_logout(Pool pool) {
  base::log::info(kLogTarget, " tx_begin_wait op=mark_explicit_logout");
  // The account is overwritten with the empty text, not deleted; active_account reports that as
  // none.
  const Pair pairs[] = {{kExplicitLogout, "1"}, {kActiveAccount, ""}};
  co_return co_await set_all(std::move(pool), pairs);
}

rt::Task<base::Result<std::string>> omemo_device_label(Pool pool) {
  auto value = co_await get(std::move(pool), std::string(kOmemoDeviceLabel));
  if (!value) co_return std::move(value.error());
  if (!*value || (*value)->empty()) co_return std::string(kDefaultDeviceLabel);
  // The first star opens the result, the second the optional; both were checked above.
  co_return std::move(**value);
}

rt::Task<base::Result<LocationWhitelist>> location_whitelist(Pool pool) {
  auto value = co_await get(std::move(pool), std::string(kLocationWhitelist));
  if (!value) co_return std::move(value.error());
  // No row yet is the normal first state and needs no parsing.
  if (!*value) co_return LocationWhitelist();
  co_return location_whitelist_from_json(**value);
}

// Not coroutines: the record is written out before the call returns.
rt::Task<base::Result<void>> set_location_whitelist(Pool pool, const LocationWhitelist& whitelist) {
  return set(std::move(pool), std::string(kLocationWhitelist), to_json(whitelist));
}

rt::Task<base::Result<void>> set_live_location_state(Pool pool,
                                                     const StoredLiveLocationState& state) {
  // The state comes by reference, and a coroutine could still hold that reference after the
  // caller's object is gone. Here to_json copies the content out first and set owns the text.
  return set(std::move(pool), std::string(kLiveLocations), to_json(state));
}

}  // namespace tessarin_data::db::app_state
