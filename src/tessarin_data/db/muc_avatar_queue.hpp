#pragma once

// The room occupants whose avatars are to be fetched (`muc_avatar_fetch_queue`). Part of
// tessarin_data::db::muc_avatar_queue.

#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::muc_avatar_queue {

// Queues the occupant's avatar; a queued occupant with a new hash waits again with no attempts
// and no claim, the same hash leaves its row as it is.
rt::Task<base::Result<void>> enqueue(Pool pool, std::string account, std::string room,
                                     std::string nick, std::string occupant_jid, std::string hash);

}  // namespace tessarin_data::db::muc_avatar_queue
