#include "tessarin_data/db/disco.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::disco {

using tessarin_core::models::PermLevel;
using tessarin_core::models::RoomMentionPermissions;

namespace {

PermLevel perm_level_column(SQLite::Statement& row, int column) {
  return tessarin_core::enums::from_protocol<PermLevel>(
      sql::optional_text(row, column).value_or(std::string()));
}

}  // namespace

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

rt::Task<base::Result<std::vector<std::string>>> cached_features(Pool pool, std::string entity,
                                                                 std::string node) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    auto stored = sql::first(
        db, "SELECT features_json FROM disco_cache WHERE entity = ?1 AND node = ?2",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, entity, node);
    std::vector<std::string> features;
    if (!stored) return features;
    const nlohmann::json parsed = nlohmann::json::parse(*stored, nullptr, false);
    if (!parsed.is_array()) return features;
    for (const auto& feature : parsed) {
      if (!feature.is_string()) return std::vector<std::string>{};
      features.push_back(feature.get<std::string>());
    }
    return features;
  });
}

}  // namespace tessarin_data::db::disco
