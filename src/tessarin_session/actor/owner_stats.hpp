#pragma once

// The activity record of one connection owner task, kept only to make stalls visible in the log:
// a single slow operation is logged at once, and a summary every 2 s while anything moves. The
// owner task's reader, router, writer and reporter share it on one thread, without locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enum_table.hpp"

namespace tessarin_session::actor::owner_stats {

inline constexpr std::string_view kLogTarget = "tessarin_session::actor::owner_stats";

// What the reader is doing; printed by its variant name.
enum class ReaderStep {
  // Waiting for the next stream event or outbound item.
  Waiting,
  // Waiting for the session's answer to an offered stanza.
  FastPath,
  // Putting an item into the inbound queue.
  Queueing,
  // Waiting until the router has delivered Online.
  Online,
  // Writing an outbound item.
  Outbound,
};

struct OwnerStats {
  // Reset by every written summary:
  std::uint64_t read = 0;  // stream events the reader forwarded
  rt::Duration fast_total{};
  rt::Duration fast_max{};
  std::uint64_t queued = 0;   // items put into the inbound queue
  std::uint64_t routed = 0;   // items routed to the session (a batch counts each presence)
  std::uint64_t batches = 0;  // presence batches routed
  rt::Duration route_max{};   // one item or one batch
  std::uint64_t outbound = 0;
  // Kept: items queued but not yet routed, and the reader's current step.
  std::uint64_t depth = 0;
  ReaderStep step = ReaderStep::Waiting;
  rt::Instant step_start;

  explicit OwnerStats(rt::Instant start);

  void set_step(ReaderStep step, rt::Instant at);
  // `kind` is the stanza's kind word ("iq", "message", "presence").
  void record_fast_path(std::string_view kind, rt::Duration elapsed);
  // `kind` is the item's kind word ("online", "disconnected", "sm-ack", "iq", ...).
  void record_routed(std::string_view kind, rt::Duration elapsed);
  void record_routed_batch(std::size_t presences, rt::Duration elapsed);
  // The summary: written (and the counts reset) only while debug logging is on for kLogTarget
  // and something moved: a count, the queue depth, or a reader that is not waiting.
  void report(rt::Instant now);
};

// Reports every 2 s, the first time at once; never ends by itself.
rt::Task<void> run_reporter(OwnerStats& stats);

}  // namespace tessarin_session::actor::owner_stats

template <>
struct tessarin_core::enums::Table<tessarin_session::actor::owner_stats::ReaderStep> {
  using E = tessarin_session::actor::owner_stats::ReaderStep;
  static constexpr std::array<Variant<E>, 5> variants{{
      {E::Waiting, "Waiting"},
      {E::FastPath, "FastPath"},
      {E::Queueing, "Queueing"},
      {E::Online, "Online"},
      {E::Outbound, "Outbound"},
  }};
};
