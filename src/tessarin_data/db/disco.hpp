#pragma once

// What service discovery taught about other entities, kept between sessions. Part of
// tessarin_data::db::disco; so far the feature lists and the mention permissions rooms announce.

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

// The entity's cached features at the node; empty when none are cached or the stored list is
// no JSON array of texts.
rt::Task<base::Result<std::vector<std::string>>> cached_features(Pool pool, std::string entity,
                                                                 std::string node);

// The room's cached mention permissions; none when the room has no row. A level word other
// than "participants" or "moderators" (exactly) reads as the level no role meets.
rt::Task<base::Result<std::optional<tessarin_core::models::RoomMentionPermissions>>>
cached_mention_permissions(Pool pool, std::string account, std::string room);

// The same on the caller's connection; throws SQLite::Exception.
std::optional<tessarin_core::models::RoomMentionPermissions> cached_mention_permissions(
    SQLite::Database& db, std::string_view account, std::string_view room);

}  // namespace tessarin_data::db::disco
