#pragma once

// Reads of the stored room bookmarks (`bookmarks`) for the session's room work. Part of
// tessarin_data::db::roster.

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::roster {

// The account's bookmarks that ask for autojoin, as (room JID, nickname), by room JID.
rt::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> load_autojoin_bookmarks(
    Pool pool, std::string account);

}  // namespace tessarin_data::db::roster
