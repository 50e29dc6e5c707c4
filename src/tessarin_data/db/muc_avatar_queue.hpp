#pragma once

// The room occupants whose avatars are to be fetched (`muc_avatar_fetch_queue`): one row per
// occupant JID, waiting, then claimed by a fetch batch, then removed once fetched or released
// with one more failed attempt. Part of tessarin_data::db::muc_avatar_queue.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::muc_avatar_queue {

// One claimed row.
struct QueuedMucAvatar {
  std::int64_t rowid = 0;
  std::string room_jid;
  std::string nick;
  std::string occupant_jid;
  std::string hash;

  bool operator==(const QueuedMucAvatar&) const = default;
};

// A claim older than this is taken as abandoned (its fetch never reported back, say because
// the process ended) and the row may be claimed again.
inline constexpr std::chrono::seconds kAbandonedClaim{600};

// Queues the occupant's avatar; a queued occupant with a new hash waits again with no attempts
// and no claim, the same hash leaves its row as it is.
rt::Task<base::Result<void>> enqueue(Pool pool, std::string account, std::string room,
                                     std::string nick, std::string occupant_jid, std::string hash);
// Claims up to `limit` of the oldest rows (by rowid) that failed fewer than `max_attempts`
// times and wait, or whose claim is older than kAbandonedClaim at `now` (Unix seconds), in one
// immediate transaction: two claims never take one row.
rt::Task<base::Result<std::vector<QueuedMucAvatar>>> claim_batch(Pool pool, std::string account,
                                                                 std::int64_t max_attempts,
                                                                 std::int64_t limit,
                                                                 std::int64_t now);
// The fetch failed: one more attempt counted, and the row waits again.
rt::Task<base::Result<void>> record_failure(Pool pool, std::string account,
                                            std::string occupant_jid);
// The avatar was fetched and stored.
rt::Task<base::Result<void>> remove(Pool pool, std::string account, std::string occupant_jid);
// Every row of the room, whatever its state.
rt::Task<base::Result<void>> clear_room(Pool pool, std::string account, std::string room);

}  // namespace tessarin_data::db::muc_avatar_queue
