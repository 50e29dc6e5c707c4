/*
 * Turns the connection state, a few counters and a time given by the caller into decisions about
 * poisoning and reconnecting, and formats durations for log lines. Nothing here reads a clock or
 * keeps state, so the caller supplies the time and carries out the result. Both deciders return at
 * the first rule that matches, which makes the order of their checks part of the behaviour.
 */
#include "tessarin_session/actor/supervision.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tessarin_session::actor::supervision {
namespace {

using namespace std::chrono_literals;

// Whole seconds, as the windows are counted.
std::int64_t whole_seconds(rt::Duration d) {
  // The cast drops the fraction: 19.9 s counts as 19 and is still inside a 20 s window.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A value with up to three decimals, without trailing zeros.
std::string decimal(std::int64_t whole, std::int64_t thousandths) {
  if (thousandths == 0) return std::to_string(whole);
  // Padding to three digits keeps the place value: 50 thousandths become "050", then "05", not
  // "5". The loop stops because a nonzero digit remains.
  std::string fraction = fmt::format("{:03}", thousandths);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}", whole, fraction);
}

}  // namespace

rt::Duration reconnect_backoff(std::uint32_t attempts) {
  // Widened before multiplying: in 32 bits, 8,589,935 attempts would wrap to a wait of 204 ms.
  return std::chrono::milliseconds(std::min<std::uint64_t>(std::uint64_t{attempts} * 500, 2000));
}

rt::Duration idle_threshold(std::uint32_t attempts) {
  // The shift is capped, not the result, since a large count would shift past the width of int. 15
  // << 4 gives the 240 s ceiling.
  return std::chrono::seconds(15 << std::min<std::uint32_t>(attempts, 4));
}

std::string duration_text(rt::Duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000 / 1'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000 / 1'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

PoisonDecision decide_poison(const ConnectionState& state, bool fatal_stop,
                             std::optional<std::uint64_t> poisoned_epoch, std::uint64_t epoch,
                             rt::Instant now, bool connect_ended) {
  using Kind = PoisonDecision::Kind;
  if (fatal_stop) return {Kind::IgnoredFatalStop};
  if (std::holds_alternative<ConnectionState::Suspended>(state.value)) {
    return {Kind::IgnoredSuspended};
  }
  // An empty poisoned_epoch equals no epoch, so a first poisoning passes.
  if (poisoned_epoch == epoch) return {Kind::AlreadyPoisoned};
  const auto* connecting = std::get_if<ConnectionState::Connecting>(&state.value);
  if (connecting && !connect_ended) {
    const rt::Duration elapsed = now - connecting->since;
    if (whole_seconds(elapsed) < whole_seconds(kConnectWindow)) {
      return {Kind::IgnoredRecentConnect, elapsed};
    }
  }
  return {Kind::Poison};
}

WatchdogAction check_connect_watchdog(const ConnectionState& state, bool fatal_stop,
                                      bool xmpp_allowed, std::uint32_t reconnect_attempts,
                                      rt::Duration lateness, rt::Instant now) {
  using Kind = WatchdogAction::Kind;
  // Tested before lateness, so a late check resets nothing while reconnecting is ruled out.
  if (fatal_stop || !xmpp_allowed) return {Kind::Nothing};
  if (lateness > kWatchdogPeriod) return {Kind::ResetInstants};
  if (const auto* connecting = std::get_if<ConnectionState::Connecting>(&state.value)) {
    const rt::Duration elapsed = now - connecting->since;
    if (whole_seconds(elapsed) >= whole_seconds(kConnectWindow)) {
      return {Kind::ForceFreshReconnect, elapsed};
    }
  } else if (const auto* idle = std::get_if<ConnectionState::Idle>(&state.value)) {
    const rt::Duration elapsed = now - idle->since;
    if (whole_seconds(elapsed) >= whole_seconds(idle_threshold(reconnect_attempts))) {
      return {Kind::Reconnect, elapsed};
    }
  }
  // Reached by young Connecting and Idle states and by every other state, whatever its age.
  return {Kind::Nothing};
}

}  // namespace tessarin_session::actor::supervision
