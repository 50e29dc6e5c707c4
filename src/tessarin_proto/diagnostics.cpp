/*
 * Writes connection events to the database by two paths. Live events are stamped with the present
 * time and stored only with the user's consent, and each successful record is followed by a
 * pruning of old rows. Staged events keep their own time and are moved over in two steps, recorded
 * one by one and then deleted together. The first path ends quietly on failure, while the second
 * returns the error to its caller.
 */
#include "tessarin_proto/diagnostics.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/diagnostics.hpp"

namespace tessarin_proto::diagnostics {

namespace db_diag = tessarin_data::db::diagnostics;

rt::Task<void> record_event(std::string account, std::string category, std::string event,
                            std::optional<std::string> reason) {
  // Checked before the database is opened, so without consent it is not even touched.
  if (!tessarin_core::settings::analytics_recording_allowed()) co_return;
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kLogTarget, "diagnostic event: db open failed: {}", pool.error().to_string());
    co_return;
  }
  db_diag::DiagnosticEventRow row{.account = std::move(account),
                                  .occurred_at = tessarin_core::time::now_unix(),
                                  .category = std::move(category),
                                  .event = std::move(event),
                                  .reason = std::move(reason)};
  auto recording = db_diag::record(*pool, std::move(row));
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    base::log::warn(kLogTarget, "diagnostic event record failed: {}", recorded.error().to_string());
    co_return;
  }
  // The cut-off is the present time less the retention period. Pruning is reached only after a
  // successful record, so old rows stay until the next event is stored.
  auto pruning =
      db_diag::prune_before(*pool, tessarin_core::time::now_unix() - db_diag::kRetentionSecs);
  auto pruned = co_await std::move(pruning);
  (void)pruned;
}

rt::Task<base::Result<void>> import_staged_push_events(std::string account) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return pool.error();
  auto loading = db_diag::load_staged_push_events(*pool, account);
  auto staged = co_await std::move(loading);
  if (!staged) co_return staged.error();
  std::vector<std::int64_t> ids;
  for (db_diag::StagedPushEvent& item : *staged) {
    db_diag::DiagnosticEventRow row{.account = account,
                                    .occurred_at = item.occurred_at,
                                    .category = std::string(db_diag::kReconnect),
                                    .event = std::move(item.event),
                                    .reason = std::move(item.reason)};
    auto recording = db_diag::record(*pool, std::move(row));
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return recorded.error();
    // Only ids whose rows were recorded are collected; the id is still valid here, as only the
    // event and reason were moved out.
    ids.push_back(item.id);
  }
  if (ids.empty()) co_return base::ok();
  // Deletion comes last: an error while recording returns earlier and leaves all the staged rows
  // in place, so no event is lost.
  auto deleting = db_diag::delete_staged_push_events(*pool, std::move(ids));
  co_return co_await std::move(deleting);
}

}  // namespace tessarin_proto::diagnostics
