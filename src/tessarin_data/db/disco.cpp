/*
 * Keeps what discovery learned in SQLite: features and names per entity and node, capability sets
 * per account, room mention permissions and server contact data. The tasks reach the database by
 * awaiting a lambda run through the pool, so the parameters it captures by reference stay alive in
 * the coroutine frame until it is done. Lists of texts pass through json_texts as JSON arrays, and
 * permission levels are stored as words. Upserts keep one row per key, while a capability set
 * spans several rows and is therefore deleted and reinserted inside one transaction.
 */
#include "tessarin_data/db/disco.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/json_texts.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::disco {

using tessarin_core::models::PermLevel;
using tessarin_core::models::RoomMentionPermissions;

namespace {

// A NULL column is turned into an empty text first, so it takes the same conversion path as a word
// that names no level instead of needing a case of its own.
PermLevel perm_level_column(SQLite::Statement& row, int column) {
  return tessarin_core::enums::from_protocol<PermLevel>(
      sql::optional_text(row, column).value_or(std::string()));
}

// The word a permission level is stored as.
std::string_view perm_level_word(PermLevel level) {
  switch (level) {
    case PermLevel::Participants:
      return "participants";
    case PermLevel::Moderators:
      return "moderators";
    // Must stay a word that perm_level_column does not read as one of the two levels above, or a
    // stored level would come back as a wider permission.
    default:
      return "none";
  }
}

}  // namespace

rt::Task<base::Result<std::optional<CachedDiscoInfo>>> cached_disco_info(Pool pool,
                                                                         std::string entity,
                                                                         std::string node) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<CachedDiscoInfo>> {
        return sql::first(
            db,
            "SELECT features_json, display_name, info_xml FROM disco_cache"
            " WHERE entity = ?1 AND node = ?2",
            [](SQLite::Statement& row) {
              // The column numbers follow the SELECT list, so both must change together. Texts are
              // normalized again on reading, which makes a blank value in a row read as absent
              // even if it was not written by cache_disco_info.
              return CachedDiscoInfo{
                  .features = json_texts::decode(sql::text(row, 0)),
                  .display_name = normalize_optional_text(sql::optional_text(row, 1)),
                  .info_xml = normalize_optional_text(sql::optional_text(row, 2)),
              };
            },
            entity, node);
      });
}

rt::Task<base::Result<void>> cache_disco_info(Pool pool, std::string entity, std::string node,
                                              std::vector<std::string> features,
                                              std::optional<std::string> display_name,
                                              std::optional<std::string> info_xml) {
  // Encoding fails as a whole when one text is not valid UTF-8, and the row then gets an empty
  // list rather than the call returning an error.
  const std::string features_json = json_texts::encode(features).value_or("[]");
  // Normalizing has to come before the upsert: a blank name becomes NULL, which the COALESCE below
  // treats as "keep the old one". Left as an empty text it would overwrite the stored name.
  display_name = normalize_optional_text(std::move(display_name));
  info_xml = normalize_optional_text(std::move(info_xml));
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // `excluded` is the row that was to be inserted. With "Service" stored and a new name of NULL,
    // COALESCE(NULL, 'Service') keeps "Service"; a new name "Chat" would replace it. Features have
    // no such fallback, so an empty list clears the old one. The conflict clause needs a unique
    // index on (entity, node).
    sql::execute(
        db,
        "INSERT INTO disco_cache (entity, node, features_json, ver, display_name, info_xml)"
        " VALUES (?1, ?2, ?3, '', ?4, ?5)"
        " ON CONFLICT(entity, node) DO UPDATE SET"
        " features_json = excluded.features_json, ver = excluded.ver,"
        " display_name = COALESCE(excluded.display_name, disco_cache.display_name),"
        " info_xml = COALESCE(excluded.info_xml, disco_cache.info_xml)",
        entity, node, features_json, display_name, info_xml);
    return base::ok();
  });
}

rt::Task<base::Result<std::vector<std::string>>> caps_features(Pool pool, std::string account,
                                                               std::string ver) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    // Ordering by rowid returns the features in the order store_caps_features inserted them;
    // without it SQLite may return them in any order.
    return sql::collect(
        db, "SELECT feature FROM entity_caps WHERE account = ?1 AND ver = ?2 ORDER BY rowid",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account, ver);
  });
}

rt::Task<base::Result<void>> store_caps_features(Pool pool, std::string account, std::string ver,
                                                 std::vector<std::string> features,
                                                 std::int64_t updated_at) {
  // The delete and the inserts belong together: as separate steps, a failure between them would
  // leave the set empty or cut short, and contact_advertises_feature would answer from that
  // partial set.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    // Removes features that the new set no longer lists. With an empty `features` nothing follows,
    // so the set then has no rows and looks the same as one never stored.
    sql::execute(db, "DELETE FROM entity_caps WHERE account = ?1 AND ver = ?2", account, ver);
    for (const auto& feature : features) {
      // OR REPLACE makes a row that collides with a uniqueness constraint take the earlier row's
      // place instead of failing the whole transaction, as a feature listed twice could.
      sql::execute(db,
                   "INSERT OR REPLACE INTO entity_caps (account, ver, feature, updated_at)"
                   " VALUES (?1, ?2, ?3, ?4)",
                   account, ver, feature, updated_at);
    }
    return base::ok();
  });
}

// Works on a connection the caller already holds, so it can be part of a larger read or
// transaction. The pool overload below delegates to it, which keeps the column mapping in one
// place.
std::optional<RoomMentionPermissions> cached_mention_permissions(SQLite::Database& db,
                                                                 std::string_view account,
                                                                 std::string_view room) {
  return sql::first(
      db,
      "SELECT count, individual, channel, associations, space, server, hats"
      " FROM muc_mention_permissions WHERE account = ?1 AND room_jid = ?2",
      [](SQLite::Statement& row) {
        RoomMentionPermissions permissions;
        // A NULL count leaves the field unset, which keeps "no count given" apart from a count of
        // zero.
        if (auto count = sql::optional_integer(row, 0)) {
          permissions.count = static_cast<std::uint32_t>(*count);
        }
        permissions.individual = perm_level_column(row, 1);
        permissions.channel = perm_level_column(row, 2);
        permissions.associations = perm_level_column(row, 3);
        permissions.space = perm_level_column(row, 4);
        permissions.server = perm_level_column(row, 5);
        permissions.hats = perm_level_column(row, 6);
        return permissions;
      },
      account, room);
}

rt::Task<base::Result<std::optional<RoomMentionPermissions>>> cached_mention_permissions(
    Pool pool, std::string account, std::string room) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<RoomMentionPermissions>> {
        return cached_mention_permissions(db, account, room);
      });
}

rt::Task<base::Result<std::optional<bool>>> contact_advertises_feature(Pool pool,
                                                                       std::string account,
                                                                       std::string jid,
                                                                       std::string feature) {
  // The join pairs each presence of the contact with the features of its capability hash, and the
  // comparison gives 1 or 0 per pair. For features a and b and a question about b, MAX(0, 1) is 1,
  // so one matching presence is enough for true.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<bool>> {
    SQLite::Statement query(db,
                            "SELECT MAX(c.feature = ?3) FROM contact_presence p JOIN entity_caps c"
                            " ON c.account = p.account AND c.ver = p.caps_ver"
                            " WHERE p.account = ?1 AND p.jid = ?2");
    sql::bind(query, account, jid, feature);
    // An aggregate without GROUP BY yields one row even when the join matches nothing, and its MAX
    // is then NULL. The NULL test is therefore what separates "unknown" from false; reading the
    // column as a number would turn both into 0.
    if (!query.executeStep() || query.getColumn(0).isNull()) return std::optional<bool>();
    return std::optional<bool>(query.getColumn(0).getInt64() != 0);
  });
}

rt::Task<base::Result<std::vector<std::string>>> cached_features(Pool pool, std::string entity,
                                                                 std::string node) {
  auto reading = cached_disco_info(std::move(pool), std::move(entity), std::move(node));
  auto cached = co_await std::move(reading);
  if (!cached) co_return std::move(cached.error());
  // Two layers are unwrapped here: the result, which may hold an error, and the optional row. A
  // missing row becomes an empty list, so callers cannot tell it from a row without features.
  if (!*cached) co_return std::vector<std::string>{};
  co_return std::move((*cached)->features);
}

std::optional<std::string> normalize_optional_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  // The view points into `text`, so it must be copied into a new string before the function
  // returns.
  const std::string_view trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string encode_addresses(const std::vector<std::string>& addresses) {
  return json_texts::encode(addresses).value_or("[]");
}

std::vector<std::string> decode_addresses(std::string_view text) {
  return json_texts::decode(text);
}

rt::Task<base::Result<std::optional<CachedServerInfo>>> cached_server_info(Pool pool,
                                                                           std::string account,
                                                                           std::string domain) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<CachedServerInfo>> {
        return sql::first(
            db,
            "SELECT friendly_name, software_name, software_version, software_os, abuse_json,"
            " admin_json, support_json, security_json, feedback_json FROM server_info"
            " WHERE account = ?1 AND domain = ?2",
            [](SQLite::Statement& row) {
              // No trimming is applied to these texts, unlike in cached_disco_info. A NULL address
              // column becomes an empty text, which is not valid JSON and so decodes to an empty
              // list, the same as a malformed one.
              return CachedServerInfo{
                  .friendly_name = sql::optional_text(row, 0),
                  .software_name = sql::optional_text(row, 1),
                  .software_version = sql::optional_text(row, 2),
                  .software_os = sql::optional_text(row, 3),
                  .abuse = decode_addresses(sql::optional_text(row, 4).value_or("")),
                  .admin = decode_addresses(sql::optional_text(row, 5).value_or("")),
                  .support = decode_addresses(sql::optional_text(row, 6).value_or("")),
                  .security = decode_addresses(sql::optional_text(row, 7).value_or("")),
                  .feedback = decode_addresses(sql::optional_text(row, 8).value_or("")),
              };
            },
            account, domain);
      });
}

rt::Task<base::Result<void>> cache_features(Pool pool, std::string entity, std::string node,
                                            std::vector<std::string> features) {
  const std::string features_json = json_texts::encode(features).value_or("[]");
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The conflict clause names only the features, which is what leaves the other columns of an
    // existing row untouched. A new row gets no display name or info XML until cache_disco_info
    // supplies them.
    sql::execute(
        db,
        "INSERT INTO disco_cache (entity, node, features_json, ver) VALUES (?1, ?2, ?3, '')"
        " ON CONFLICT(entity, node) DO UPDATE SET features_json = excluded.features_json",
        entity, node, features_json);
    return base::ok();
  });
}

rt::Task<base::Result<void>> invalidate_entity(Pool pool, std::string entity) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Matching on the entity alone removes the row of the empty node together with those of named
    // nodes.
    sql::execute(db, "DELETE FROM disco_cache WHERE entity = ?1", entity);
    return base::ok();
  });
}

rt::Task<base::Result<void>> store_mention_permissions(Pool pool, std::string account,
                                                       std::string room,
                                                       RoomMentionPermissions permissions,
                                                       std::int64_t now) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Every value column is overwritten, NULL included, so a count the room no longer announces
    // disappears. This differs from cache_disco_info, where an absent value keeps the old one.
    sql::execute(db,
                 "INSERT INTO muc_mention_permissions (account, room_jid, count, individual,"
                 " channel, associations, space, server, hats, fetched_at)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                 " ON CONFLICT(account, room_jid) DO UPDATE SET count = excluded.count,"
                 " individual = excluded.individual, channel = excluded.channel,"
                 " associations = excluded.associations, space = excluded.space,"
                 " server = excluded.server, hats = excluded.hats,"
                 " fetched_at = excluded.fetched_at",
                 account, room,
                 permissions.count ? std::optional<std::int64_t>(*permissions.count) : std::nullopt,
                 perm_level_word(permissions.individual), perm_level_word(permissions.channel),
                 perm_level_word(permissions.associations), perm_level_word(permissions.space),
                 perm_level_word(permissions.server), perm_level_word(permissions.hats), now);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::disco
