#pragma once

// The rules by which the session actor keeps a connection going: the coalescing of poisonings,
// the reconnect back-off, and the connect watchdog's check. Each is a function of the state it
// looks at and the time, so that the actor only applies what they decide.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rt/clock.hpp"
#include "tessarin_core/connection.hpp"

namespace tessarin_session::actor::supervision {

using tessarin_core::connection::ConnectionState;

// A reconnect younger than this is left to run.
inline constexpr auto kConnectWindow = std::chrono::seconds(20);
inline constexpr auto kWatchdogPeriod = std::chrono::seconds(5);

// The wait before a poisoned connection is reconnected, after `attempts` reconnects without
// proof of a working connection: 500 ms per attempt, at most 2 s.
rt::Duration reconnect_backoff(std::uint32_t attempts);
// How long the session may stay Idle before the watchdog reconnects: 15 s doubled per attempt,
// at most 240 s.
rt::Duration idle_threshold(std::uint32_t attempts);
// A duration with its unit, as the log lines show it: "0ns", "500ms", "1.5s", "2s".
std::string duration_text(rt::Duration duration);

// What a poisoning does.
struct PoisonDecision {
  enum class Kind {
    // The stream ended fatally: nothing reconnects until an explicit connect.
    IgnoredFatalStop,
    IgnoredSuspended,
    // This epoch was poisoned already.
    AlreadyPoisoned,
    // A reconnect started less than 20 s ago is still running (`elapsed` ago).
    IgnoredRecentConnect,
    Poison,
  };
  Kind kind = Kind::Poison;
  rt::Duration elapsed{};
};
// `connect_ended`: the poisoning comes from the Online of the connect in progress, which
// therefore runs no more; the 20 s window does not apply.
PoisonDecision decide_poison(const ConnectionState& state, bool fatal_stop,
                             std::optional<std::uint64_t> poisoned_epoch, std::uint64_t epoch,
                             rt::Instant now, bool connect_ended = false);

// What one check of the connect watchdog does.
struct WatchdogAction {
  enum class Kind {
    Nothing,
    // The check came more than a period late (the device slept): Connecting and Idle restart
    // their instant, and nothing else is checked.
    ResetInstants,
    // Connecting for 20 s or more without an Online: a fresh reconnect is forced.
    ForceFreshReconnect,
    // Idle for the idle threshold: a reconnect is asked for.
    Reconnect,
  };
  Kind kind = Kind::Nothing;
  rt::Duration elapsed{};
};
WatchdogAction check_connect_watchdog(const ConnectionState& state, bool fatal_stop,
                                      bool xmpp_allowed, std::uint32_t reconnect_attempts,
                                      rt::Duration lateness, rt::Instant now);

}  // namespace tessarin_session::actor::supervision
