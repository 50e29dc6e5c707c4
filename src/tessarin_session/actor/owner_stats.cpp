/*
 * Keeps the running counts of a connection owner task and turns them into debug lines. The record
 * methods add to the counters and log a slow operation on the spot, while report prints the
 * accumulated figures and clears them, driven by run_reporter's endless loop. Everything works on
 * one OwnerStats that the reporter holds by reference, so the object must outlive that coroutine.
 */
#include "tessarin_session/actor/owner_stats.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "rt/time.hpp"

namespace tessarin_session::actor::owner_stats {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kSlowOperation = 500ms;
constexpr rt::Duration kReportPeriod = 2s;

// Cuts off fractions of a millisecond, so 1'999'999ns gives 1, and turns a negative duration into
// 0 instead of letting it wrap to a huge unsigned value.
std::uint64_t whole_ms(rt::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool debug_enabled() {
  return base::log::enabled(base::log::Level::Debug, kLogTarget);
}

bool is_slow(rt::Duration elapsed) {
  return elapsed >= kSlowOperation && debug_enabled();
}

// Subtracts at most what is there: depth 2 lowered by 3 ends at 0, where a plain unsigned
// subtraction would wrap around.
void lower_depth(std::uint64_t& depth, std::uint64_t by) {
  depth -= std::min(depth, by);
}

}  // namespace

OwnerStats::OwnerStats(rt::Instant start) : step_start(start) {}

void OwnerStats::set_step(ReaderStep next, rt::Instant at) {
  step = next;
  step_start = at;
}

void OwnerStats::record_fast_path(std::string_view kind, rt::Duration elapsed) {
  fast_total += elapsed;
  fast_max = std::max(fast_max, elapsed);
  if (is_slow(elapsed)) {
    base::log::debug(kLogTarget, "xmpp owner task: slow fast path {} {}ms", kind,
                     whole_ms(elapsed));
  }
}

void OwnerStats::record_routed(std::string_view kind, rt::Duration elapsed) {
  routed += 1;
  // Lowered before the slow-route line below, so its depth counts the items still waiting after
  // this one.
  lower_depth(depth, 1);
  route_max = std::max(route_max, elapsed);
  if (is_slow(elapsed)) {
    base::log::debug(kLogTarget, "xmpp owner task: slow route {} {}ms depth={}", kind,
                     whole_ms(elapsed), depth);
  }
}

void OwnerStats::record_routed_batch(std::size_t presences, rt::Duration elapsed) {
  routed += presences;
  batches += 1;
  lower_depth(depth, presences);
  route_max = std::max(route_max, elapsed);
  if (is_slow(elapsed)) {
    base::log::debug(kLogTarget, "xmpp owner task: slow route of {} presences {}ms depth={}",
                     presences, whole_ms(elapsed), depth);
  }
}

void OwnerStats::report(rt::Instant now) {
  // With debug off nothing is reset, so the next written summary covers everything since the
  // last one.
  if (!debug_enabled()) return;
  if (read == 0 && outbound == 0 && depth == 0 && step == ReaderStep::Waiting) return;
  base::log::debug(kLogTarget,
                   "xmpp owner task: read={} fast_ms={} fast_max_ms={} queued={} routed={} "
                   "batches={} depth={} route_max_ms={} outbound={} reader={} for {}ms",
                   read, whole_ms(fast_total), whole_ms(fast_max), queued, routed, batches, depth,
                   whole_ms(route_max), outbound, tessarin_core::enums::variant_name(step),
                   whole_ms(now - step_start));
  // The depth and the step with its start time are left out, so a stuck reader's duration keeps
  // growing from one summary to the next.
  read = 0;
  fast_total = {};
  fast_max = {};
  queued = 0;
  routed = 0;
  batches = 0;
  route_max = {};
  outbound = 0;
}

rt::Task<void> run_reporter(OwnerStats& stats) {
  rt::Interval interval(kReportPeriod);
  for (;;) {
    stats.report(rt::now());
    co_await interval.tick();
  }
}

}  // namespace tessarin_session::actor::owner_stats
