#pragma once

// The local copy of each account's block list on the server (`blocked_jids`). Part of
// tessarin_data::db::blocking. The server's list is the authority; this one follows its pushes.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::blocking {

// Adds the JID, keeping a row that exists.
rt::Task<base::Result<void>> add_blocked(Pool pool, std::string account, std::string jid);
// Removes the JID; the empty JID removes every blocked JID of the account.
rt::Task<base::Result<void>> remove_blocked(Pool pool, std::string account, std::string jid);
// The account's blocked JIDs in byte order.
rt::Task<base::Result<std::vector<std::string>>> load_block_list(Pool pool, std::string account);

}  // namespace tessarin_data::db::blocking
