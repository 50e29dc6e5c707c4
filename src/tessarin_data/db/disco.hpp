#pragma once

// What service discovery taught about other entities, kept between sessions. Part of
// tessarin_data::db::disco: the disco#info cache (shared by all accounts, never expiring), the
// verified capability sets of each account, and the mention permissions rooms announce.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/mention.hpp"
#include "tessarin_data/db/pool.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::disco {

// What one disco_cache row yields. Texts that are empty once trimmed read as absent; features
// that do not decode as a JSON array of texts read as none.
struct CachedDiscoInfo {
  std::vector<std::string> features;
  std::optional<std::string> display_name;
  std::optional<std::string> info_xml;

  bool operator==(const CachedDiscoInfo&) const = default;
};

// The row of (entity, node); none when there is none.
rt::Task<base::Result<std::optional<CachedDiscoInfo>>> cached_disco_info(Pool pool,
                                                                         std::string entity,
                                                                         std::string node);

// Upserts the row of (entity, node) with `ver` empty: the features (a JSON array, compact) are
// replaced, the display name and the info XML (each trimmed, absent when empty) only by a value.
rt::Task<base::Result<void>> cache_disco_info(Pool pool, std::string entity, std::string node,
                                              std::vector<std::string> features,
                                              std::optional<std::string> display_name,
                                              std::optional<std::string> info_xml);

// The features stored for (account, ver), in row order.
rt::Task<base::Result<std::vector<std::string>>> caps_features(Pool pool, std::string account,
                                                               std::string ver);

// Replaces the set of (account, ver) with `features`, each stamped `updated_at` (Unix seconds),
// in one immediate transaction.
rt::Task<base::Result<void>> store_caps_features(Pool pool, std::string account, std::string ver,
                                                 std::vector<std::string> features,
                                                 std::int64_t updated_at);

// Whether some presence of the account's contact `jid` (a bare JID) has entity capabilities
// that list `feature`: true or false, none when no presence of the contact has known
// capabilities.
rt::Task<base::Result<std::optional<bool>>> contact_advertises_feature(Pool pool,
                                                                       std::string account,
                                                                       std::string jid,
                                                                       std::string feature);

// The features of the row of (entity, node); empty when there is none.
rt::Task<base::Result<std::vector<std::string>>> cached_features(Pool pool, std::string entity,
                                                                 std::string node);

// The room's cached mention permissions; none when the room has no row. A level word other
// than "participants" or "moderators" (exactly) reads as the level no role meets.
rt::Task<base::Result<std::optional<tessarin_core::models::RoomMentionPermissions>>>
cached_mention_permissions(Pool pool, std::string account, std::string room);

// The same on the caller's connection; throws SQLite::Exception.
std::optional<tessarin_core::models::RoomMentionPermissions> cached_mention_permissions(
    SQLite::Database& db, std::string_view account, std::string_view room);

// Replaces the features of (entity, node), keeping its display name and info XML.
rt::Task<base::Result<void>> cache_features(Pool pool, std::string entity, std::string node,
                                            std::vector<std::string> features);
// Forgets every node of the entity.
rt::Task<base::Result<void>> invalidate_entity(Pool pool, std::string entity);
// Replaces the room's cached permissions, written at `now` (Unix seconds).
rt::Task<base::Result<void>> store_mention_permissions(
    Pool pool, std::string account, std::string room,
    tessarin_core::models::RoomMentionPermissions permissions, std::int64_t now);

// The server's software and contact addresses as the session last stored them (`server_info`).
struct CachedServerInfo {
  std::optional<std::string> friendly_name;
  std::optional<std::string> software_name;
  std::optional<std::string> software_version;
  std::optional<std::string> software_os;
  std::vector<std::string> abuse;
  std::vector<std::string> admin;
  std::vector<std::string> support;
  std::vector<std::string> security;
  std::vector<std::string> feedback;

  bool operator==(const CachedServerInfo&) const = default;
};

// The row of the account's server `domain`; none when there is none.
rt::Task<base::Result<std::optional<CachedServerInfo>>> cached_server_info(Pool pool,
                                                                           std::string account,
                                                                           std::string domain);

// The text trimmed of Unicode white space at both ends; none when nothing is left.
std::optional<std::string> normalize_optional_text(std::optional<std::string> text);
// The server's contact addresses of one kind as a compact JSON array ("[]" when they cannot be
// written).
std::string encode_addresses(const std::vector<std::string>& addresses);
// The addresses of a stored JSON array of texts; anything else reads as none.
std::vector<std::string> decode_addresses(std::string_view text);

}  // namespace tessarin_data::db::disco
