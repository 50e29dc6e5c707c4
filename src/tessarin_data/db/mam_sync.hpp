#pragma once

// The archive sync queue (`mam_sync_queue`): archives waiting for, or under, a catch-up sync.
// A task owns an archive's sync while it holds the row's claim (`claimed_at`, the Unix second
// of the claim, 0 when free); a claim older than 900 s counts as abandoned. Failed syncs back
// off with an attempt count and a not-before time. The row of the account's own archive is
// never picked by claim_next. Every time is Unix seconds from the caller's clock. Operations
// take the pool, or a connection the caller holds (they throw SQLite::Exception); enqueue and
// claim_next open their own "BEGIN IMMEDIATE" transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::mam_sync {

inline constexpr std::int64_t kAbandonedClaimSeconds = 900;

// Queues the archives that are not queued yet, all or none.
void enqueue(SQLite::Database& db, const std::string& account,
             const std::vector<std::string>& archives, std::int64_t enqueued_at);
rt::Task<base::Result<void>> enqueue(Pool pool, std::string account,
                                     std::vector<std::string> archives, std::int64_t enqueued_at);

// Claims the archive's row when it is free, clearing its back-off; whether it did.
bool claim(SQLite::Database& db, const std::string& account, const std::string& archive,
           std::int64_t now);
rt::Task<base::Result<bool>> claim(Pool pool, std::string account, std::string archive,
                                   std::int64_t now);

struct Claimed {
  std::string archive_jid;
  // Failed syncs before this claim.
  std::int64_t attempts = 0;
  bool operator==(const Claimed&) const = default;
};
// Frees abandoned claims, then claims the due room whose chat is joined with the fewest
// failures, queued longest; none when there is none.
std::optional<Claimed> claim_next(SQLite::Database& db, const std::string& account,
                                  std::int64_t now);
rt::Task<base::Result<std::optional<Claimed>>> claim_next(Pool pool, std::string account,
                                                          std::int64_t now);

// The sync failed: frees the row, counts the failure, and holds it until `retry_after`.
void defer(SQLite::Database& db, const std::string& account, const std::string& archive,
           std::int64_t retry_after);
rt::Task<base::Result<void>> defer(Pool pool, std::string account, std::string archive,
                                   std::int64_t retry_after);
// The sync is unfinished: frees the row and puts it at the end of the queue.
void release(SQLite::Database& db, const std::string& account, const std::string& archive,
             std::int64_t now);
rt::Task<base::Result<void>> release(Pool pool, std::string account, std::string archive,
                                     std::int64_t now);
void remove(SQLite::Database& db, const std::string& account, const std::string& archive);
rt::Task<base::Result<void>> remove(Pool pool, std::string account, std::string archive);

// Rows of the account, its own archive included.
std::int64_t queue_len(SQLite::Database& db, const std::string& account);
rt::Task<base::Result<std::int64_t>> queue_len(Pool pool, std::string account);
// The earliest back-off end of the free rows of joined rooms; none without such a row.
std::optional<std::int64_t> next_retry_at(SQLite::Database& db, const std::string& account);
rt::Task<base::Result<std::optional<std::int64_t>>> next_retry_at(Pool pool, std::string account);

// Frees every claim of every account (a new run of the process).
void release_all_claims(SQLite::Database& db);
rt::Task<base::Result<void>> release_all_claims(Pool pool);

}  // namespace tessarin_data::db::mam_sync
