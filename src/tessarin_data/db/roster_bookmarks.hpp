#pragma once

// The stored room bookmarks (`bookmarks`) of each account. Part of tessarin_data::db::roster.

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

// Inserts the bookmark, or gives the stored one the new nickname, autojoin and name.
rt::Task<base::Result<void>> upsert_bookmark(Pool pool, std::string account, std::string room,
                                             std::string nick, bool autojoin, std::string name);
// The bookmark's extension elements other than the pin marker, as XML text.
rt::Task<base::Result<void>> set_bookmark_extensions(Pool pool, std::string account,
                                                     std::string room, std::string extensions);
rt::Task<base::Result<void>> delete_bookmark(Pool pool, std::string account, std::string room);

}  // namespace tessarin_data::db::roster
