#include "tessarin_data/db/disco.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/json_texts.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::disco {

using tessarin_core::models::PermLevel;
using tessarin_core::models::RoomMentionPermissions;

namespace {

PermLevel perm_level_column(SQLite::Statement& row, int column) {
  return tessarin_core::enums::from_protocol<PermLevel>(
      sql::optional_text(row, column).value_or(std::string()));
}

// Trimmed of white space; none when nothing is left.
std::optional<std::string> disco_trimmed(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  constexpr std::string_view kSpace = " \t\r\n";
  const auto begin = text->find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::nullopt;
  const auto end = text->find_last_not_of(kSpace);
  return text->substr(begin, end - begin + 1);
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
              return CachedDiscoInfo{
                  .features = json_texts::decode(sql::text(row, 0)),
                  .display_name = disco_trimmed(sql::optional_text(row, 1)),
                  .info_xml = disco_trimmed(sql::optional_text(row, 2)),
              };
            },
            entity, node);
      });
}

rt::Task<base::Result<void>> cache_disco_info(Pool pool, std::string entity, std::string node,
                                              std::vector<std::string> features,
                                              std::optional<std::string> display_name,
                                              std::optional<std::string> info_xml) {
  const std::string features_json = json_texts::encode(features).value_or("[]");
  display_name = disco_trimmed(std::move(display_name));
  info_xml = disco_trimmed(std::move(info_xml));
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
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
    return sql::collect(
        db, "SELECT feature FROM entity_caps WHERE account = ?1 AND ver = ?2 ORDER BY rowid",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account, ver);
  });
}

rt::Task<base::Result<void>> store_caps_features(Pool pool, std::string account, std::string ver,
                                                 std::vector<std::string> features,
                                                 std::int64_t updated_at) {
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM entity_caps WHERE account = ?1 AND ver = ?2", account, ver);
    for (const auto& feature : features) {
      sql::execute(db,
                   "INSERT OR REPLACE INTO entity_caps (account, ver, feature, updated_at)"
                   " VALUES (?1, ?2, ?3, ?4)",
                   account, ver, feature, updated_at);
    }
    return base::ok();
  });
}

std::optional<RoomMentionPermissions> cached_mention_permissions(SQLite::Database& db,
                                                                 std::string_view account,
                                                                 std::string_view room) {
  return sql::first(
      db,
      "SELECT count, individual, channel, associations, space, server, hats"
      " FROM muc_mention_permissions WHERE account = ?1 AND room_jid = ?2",
      [](SQLite::Statement& row) {
        RoomMentionPermissions permissions;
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
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<bool>> {
    SQLite::Statement query(db,
                            "SELECT MAX(c.feature = ?3) FROM contact_presence p JOIN entity_caps c"
                            " ON c.account = p.account AND c.ver = p.caps_ver"
                            " WHERE p.account = ?1 AND p.jid = ?2");
    sql::bind(query, account, jid, feature);
    if (!query.executeStep() || query.getColumn(0).isNull()) return std::optional<bool>();
    return std::optional<bool>(query.getColumn(0).getInt64() != 0);
  });
}

rt::Task<base::Result<std::vector<std::string>>> cached_features(Pool pool, std::string entity,
                                                                 std::string node) {
  auto reading = cached_disco_info(std::move(pool), std::move(entity), std::move(node));
  auto cached = co_await std::move(reading);
  if (!cached) co_return std::move(cached.error());
  if (!*cached) co_return std::vector<std::string>{};
  co_return std::move((*cached)->features);
}

}  // namespace tessarin_data::db::disco
