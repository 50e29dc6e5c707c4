#pragma once

// Group-chat rows of the contact directory: who is who in a room, as far as the mention rule
// needs it. Part of tessarin_data::db::muc.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/notify.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::muc {

// The occupant id most recently seen under `nick` in the room: the newest identifier row (by
// `last_seen_at`) whose nick list holds the nick exactly. Rows whose list is not a JSON array
// of texts are passed over. An empty nick gives none without a query. Throws
// SQLite::Exception.
std::optional<std::string> load_occupant_id_for_nick(SQLite::Database& db, std::string_view account,
                                                     std::string_view room, std::string_view nick);

// What the mention rule needs to know of the room: the user's occupant id (none without an own
// nick), affiliation and role there, the sender's role ('' without a sender nick or row) and
// the room's cached mention permissions. Any failing statement fails the whole call.
rt::Task<base::Result<notify::MucMentionContext>> load_muc_mention_context(Pool pool,
                                                                           std::string account,
                                                                           std::string room,
                                                                           std::string own_nick,
                                                                           std::string sender_nick);

// The same on the caller's connection; throws SQLite::Exception.
notify::MucMentionContext load_muc_mention_context(SQLite::Database& db, std::string_view account,
                                                   std::string_view room, std::string_view own_nick,
                                                   std::string_view sender_nick);

}  // namespace tessarin_data::db::muc
