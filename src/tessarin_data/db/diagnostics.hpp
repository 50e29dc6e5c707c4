#pragma once

// The connection events of the accounts (`diagnostic_events`), as the diagnostics screens read
// them and the running system records them, and the events the push helper program stages for
// the application while it is suspended (`push_diag_events`). The loaders take the earliest
// time to include (Unix seconds), select the account's rows from then on and write nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/bucket.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::diagnostics {

// The category of every event the system writes.
inline constexpr std::string_view kReconnect = "reconnect";
// How long events are kept, in seconds (30 days).
inline constexpr std::int64_t kRetentionSecs = 2'592'000;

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
  std::uint64_t count = 0;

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

// One stretch of connectivity rebuilt from the "reconnect" events.
struct ReconnectSession {
  // Unix seconds of the event that began it.
  std::int64_t start = 0;
  // Unix seconds of the event that ended it; 0 while ongoing.
  std::int64_t end = 0;
  // Resumes of the stream after the start.
  std::uint64_t resumes = 0;
  // "fresh_rebind", "fatal" or "recoverable"; empty while ongoing.
  std::string end_reason;
  bool ongoing = false;
  // The first event seen was a resume: the stretch began before `start`.
  bool start_approx = false;

  bool operator==(const ReconnectSession&) const = default;
};

// The stretches of the "reconnect" events among the rows (any order; equal times keep their
// order), newest first. A fresh binding opens a stretch and ends the open one ("fresh_rebind");
// a resume counts on the open one or opens one that began earlier; a disconnect ends the open
// one, "fatal" for the reason "fatal" and "recoverable" for any other or none. Other events
// are ignored, and a stretch still open at the end is ongoing.
std::vector<ReconnectSession> rebuild_reconnect_sessions(std::vector<DiagnosticEventRow> rows);
// The stretches of the account's events since the time.
rt::Task<base::Result<std::vector<ReconnectSession>>> load_reconnect_sessions(Pool pool,
                                                                              std::string account,
                                                                              std::int64_t since);

// One event staged by the push helper.
struct StagedPushEvent {
  std::int64_t id = 0;
  std::int64_t occurred_at = 0;
  std::optional<std::string> reason;
  std::string event;

  bool operator==(const StagedPushEvent&) const = default;
};

rt::Task<base::Result<void>> record(Pool pool, DiagnosticEventRow row);
// Deletes the events of every account that occurred before `before`.
rt::Task<base::Result<void>> prune_before(Pool pool, std::int64_t before);

// The account's staged events in staging order.
rt::Task<base::Result<std::vector<StagedPushEvent>>> load_staged_push_events(Pool pool,
                                                                             std::string account);
// Deletes the staged events with these ids, one statement each, in one immediate transaction.
rt::Task<base::Result<void>> delete_staged_push_events(Pool pool, std::vector<std::int64_t> ids);

}  // namespace tessarin_data::db::diagnostics
