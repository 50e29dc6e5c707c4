#pragma once

// The stopped mark of a live-location session in the message that carries it (the
// "live_location" object of `media_meta`). Part of tessarin_data::db::message.

#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::message {

// Sets "stopped" in the "live_location" object of one message of the chat that carries the
// session id and was sent by `sender` (text form of the `sender` column): only the one who
// shares a location can end its session. Other members of `media_meta` and of the object stay.
// Whether a row was written. Throws SQLite::Exception.
bool mark_live_location_stopped(SQLite::Database& db, const std::string& account,
                                const std::string& chat_id, const std::string& session_id,
                                const std::string& sender);
rt::Task<base::Result<bool>> mark_live_location_stopped(Pool pool, std::string account,
                                                        std::string chat_id, std::string session_id,
                                                        std::string sender);

}  // namespace tessarin_data::db::message
