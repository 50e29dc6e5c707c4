#pragma once

// The archive ledger's coverage ranges (`mam_ranges`): per account and archive (the account's
// own, or a room's), the spans of the server archive already fetched completely, so that
// catch-up, gap filling and history paging ask only for the gaps. Operations take the pool, or
// a connection the caller holds (inside a pool's run(), or inside its own transaction; those
// throw SQLite::Exception). Operations of several statements open their own "BEGIN IMMEDIATE"
// transaction and so take a connection outside one.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace SQLite {
class Statement;
}  // namespace SQLite

namespace tessarin_data::db::mam_range {

// One row of `mam_ranges`, without account and archive. Times are Unix seconds.
struct MamRange {
  std::int64_t id = 0;
  std::string from_id;
  std::int64_t from_ts = 0;
  std::string to_id;
  std::int64_t to_ts = 0;
  // The span reaches the oldest message of the archive.
  bool reached_archive_start = false;
  bool operator==(const MamRange&) const = default;
};

// What collapse gives: the ranges kept (in input order, merged), the ids absorbed into them
// (to delete), and the ids of kept ranges whose end or flag changed (to rewrite; an id may
// stand there more than once).
struct Collapsed {
  std::vector<MamRange> kept;
  std::vector<std::int64_t> absorbed;
  std::vector<std::int64_t> changed;
  bool operator==(const Collapsed&) const = default;
};

// A fetched page of the archive: its oldest and newest message and whether nothing is older.
struct PageSpan {
  std::string from_id;
  std::int64_t from_ts = 0;
  std::string to_id;
  std::int64_t to_ts = 0;
  bool reached_archive_start = false;
};

// A range from the current row, its columns taken by name.
MamRange new_range(SQLite::Statement& row);

// The archive's ranges by start, then id.
std::vector<MamRange> load_ranges(SQLite::Database& db, const std::string& account,
                                  const std::string& archive);
rt::Task<base::Result<std::vector<MamRange>>> load_ranges(Pool pool, std::string account,
                                                          std::string archive);

// Merges ranges that overlap or touch (equal seconds touch) in one pass over ranges in load
// order. The first range of each group survives with its start; it takes the latest end, and
// the flag of a range that starts at the same second. Touches no database.
Collapsed collapse(std::span<const MamRange> ranges);

// Brings the archive's rows into collapsed form and gives the kept ranges; writes only when
// something is to be absorbed.
rt::Task<base::Result<std::vector<MamRange>>> normalize(Pool pool, std::string account,
                                                        std::string archive);

// Stores the page's span; a row with the same ends is widened instead. The row as stored.
MamRange add_page(SQLite::Database& db, const std::string& account, const std::string& archive,
                  const PageSpan& page);
rt::Task<base::Result<MamRange>> add_page(Pool pool, std::string account, std::string archive,
                                          PageSpan page);

// Moves the range's start back to an older (or equally old) message; fails without the row.
MamRange extend_start(SQLite::Database& db, std::int64_t id, const std::string& from_id,
                      std::int64_t from_ts, bool reached_archive_start);
rt::Task<base::Result<MamRange>> extend_start(Pool pool, std::int64_t id, std::string from_id,
                                              std::int64_t from_ts, bool reached_archive_start);
// Moves the range's end on to a newer (or equally new) message; fails without the row.
MamRange extend_head(SQLite::Database& db, std::int64_t id, const std::string& to_id,
                     std::int64_t to_ts);
rt::Task<base::Result<MamRange>> extend_head(Pool pool, std::int64_t id, std::string to_id,
                                             std::int64_t to_ts);

// Deletes `absorbed` and extends the survivor's start with it, in one transaction; fails, and
// deletes nothing, when the survivor is gone. The survivor as stored.
MamRange merge(SQLite::Database& db, const MamRange& absorbed, std::int64_t survivor_id);
rt::Task<base::Result<MamRange>> merge(Pool pool, MamRange absorbed, std::int64_t survivor_id);

// A page fetched backwards from `anchor_id`: extends the range that starts at the anchor, or
// stores the page as a range of its own. One transaction.
void record_backward_page(SQLite::Database& db, const std::string& account,
                          const std::string& archive, const std::string& anchor_id,
                          const PageSpan& page);
rt::Task<base::Result<void>> record_backward_page(Pool pool, std::string account,
                                                  std::string archive, std::string anchor_id,
                                                  PageSpan page);

// A live message of the archive: the newest range takes its archive id as end id (its end time
// stays) while the range ended within the seven days up to the message, no sync of the
// archive is queued, and a room is joined and not catching up.
inline constexpr std::int64_t kLiveHeadWindow = 604800;
void advance_live_head(SQLite::Database& db, const std::string& account, const std::string& archive,
                       const std::string& archive_id, std::int64_t ts);
rt::Task<base::Result<void>> advance_live_head(Pool pool, std::string account, std::string archive,
                                               std::string archive_id, std::int64_t ts);

}  // namespace tessarin_data::db::mam_range
