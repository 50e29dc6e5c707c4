#pragma once

// The connection events of the accounts (`diagnostic_events`), as the diagnostics screens read
// them. The loaders take the earliest time to include (Unix seconds), select the account's
// rows from then on and write nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/bucket.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::diagnostics {

struct DiagnosticEventRow {
  std::string account;
  std::int64_t occurred_at = 0;
  std::string category;
  std::string event;
  std::optional<std::string> reason;

  bool operator==(const DiagnosticEventRow&) const = default;
};

struct DiagnosticSummaryRow {
  std::string category;
  std::string event;
  std::optional<std::string> reason;
  std::int64_t count = 0;

  bool operator==(const DiagnosticSummaryRow&) const = default;
};

struct DayCountRow {
  std::int64_t bucket_start = 0;
  std::int64_t n = 0;

  bool operator==(const DayCountRow&) const = default;
};

// The newest events first, at most `limit` (a negative limit is none).
rt::Task<base::Result<std::vector<DiagnosticEventRow>>> load_recent_since(Pool pool,
                                                                          std::string account,
                                                                          std::int64_t since,
                                                                          std::int64_t limit);
// The number of events per category, event and reason (a null reason is a group of its own),
// most frequent first.
rt::Task<base::Result<std::vector<DiagnosticSummaryRow>>> load_summary_since(Pool pool,
                                                                             std::string account,
                                                                             std::int64_t since);
// The number of "reconnect" events per bucket, in time order; a bucket begins where the time
// less `offset` is a multiple of its length. Buckets without events give no row.
rt::Task<base::Result<std::vector<DayCountRow>>> load_reconnect_counts_since(
    Pool pool, std::string account, std::int64_t since, std::int64_t offset, Bucket bucket);

}  // namespace tessarin_data::db::diagnostics
