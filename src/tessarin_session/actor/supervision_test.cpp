/*
 * Checks the supervision rules as plain functions, with no actor, timer or network. Most tests
 * walk a table of inputs and expected results, and each state is built with an age relative to one
 * fixed instant, so the outcome does not depend on the real clock. Many rows sit on both sides of
 * a limit, to pin down where a decision changes.
 */
#include "tessarin_session/actor/supervision.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tessarin_session::actor::supervision {
namespace {

using namespace std::chrono_literals;
using State = ConnectionState;

// Far enough from the clock's zero that subtracting the ages used below, at most 600 s, stays well
// after it.
const rt::Instant kNow = rt::Instant{} + 1000h;

// The decider subtracts this instant from kNow, so the elapsed time it sees is exactly ago.
State connecting(rt::Duration ago) {
  return State{State::Connecting{kNow - ago}};
}
State idle(rt::Duration ago) {
  return State{State::Idle{kNow - ago}};
}

TEST(ReconnectBackoff, GrowsByHalfASecondUpToTwo) {
  // Four attempts reach the 2 s limit exactly (4 * 500 ms); five would give 2.5 s without it.
  const struct {
    std::uint32_t attempts;
    rt::Duration delay;
  } cases[] = {{0, 0ms},
               {1, 500ms},
               {2, 1000ms},
               {3, 1500ms},
               {4, 2000ms},
               {5, 2000ms},
               {std::numeric_limits<std::uint32_t>::max(), 2000ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_backoff(c.attempts), c.delay) << c.attempts;
  }
}

TEST(IdleThreshold, DoublesFromFifteenSecondsUpToFourMinutes) {
  // Nine attempts stand for any count past the cap: the shift stays at 4, so the result is still
  // 240 s.
  const struct {
    std::uint32_t attempts;
    rt::Duration threshold;
  } cases[] = {{0, 15s}, {1, 30s}, {2, 60s}, {3, 120s}, {4, 240s}, {9, 240s}};
  for (const auto& c : cases) {
    EXPECT_EQ(idle_threshold(c.attempts), c.threshold) << c.attempts;
  }
}

TEST(DurationText, CarriesItsUnit) {
  // The rows cover each unit, with and without a fraction. 1250us is 1,250,000 ns, which splits
  // into 1 whole and 250 thousandths of a millisecond, and the trailing zero is dropped to give
  // "1.25ms".
  const struct {
    rt::Duration duration;
    std::string_view text;
  } cases[] = {{0ns, "0ns"},       {500ms, "500ms"},   {1500ms, "1.5s"},
               {2s, "2s"},         {12500ms, "12.5s"}, {30s, "30s"},
               {1250us, "1.25ms"}, {7us, "7µs"},       {999ns, "999ns"}};
  for (const auto& c : cases) {
    EXPECT_EQ(duration_text(c.duration), c.text);
  }
}

TEST(DecidePoison, CoalescesPoisoningsOfOneConnection) {
  using Kind = PoisonDecision::Kind;
  const State connected{State::Connected{}};
  // The loop passes 7 as the current epoch, so a poisoned_epoch of 7 means this connection, 6 an
  // earlier one, and nullopt none so far.
  const struct {
    const char* what;
    State state;
    bool fatal_stop;
    std::optional<std::uint64_t> poisoned_epoch;
    Kind kind;
  } cases[] = {
      {"fatal stop wins", connected, true, std::nullopt, Kind::IgnoredFatalStop},
      {"suspended", State{State::Suspended{}}, false, std::nullopt, Kind::IgnoredSuspended},
      {"epoch already poisoned", connected, false, 7, Kind::AlreadyPoisoned},
      {"an earlier epoch's reconnect 5 s old", connecting(5s), false, 6,
       Kind::IgnoredRecentConnect},
      {"19.9 s counts as 19", connecting(19900ms), false, 6, Kind::IgnoredRecentConnect},
      {"a reconnect 20 s old is dead", connecting(20s), false, 6, Kind::Poison},
      {"25 s old", connecting(25s), false, 6, Kind::Poison},
      {"connected", connected, false, std::nullopt, Kind::Poison},
      {"disconnected", State{}, false, std::nullopt, Kind::Poison},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_poison(c.state, c.fatal_stop, c.poisoned_epoch, 7, kNow).kind, c.kind)
        << c.what;
  }
  // The age must come back with the decision too, because the actor puts it in its log line.
  EXPECT_EQ(decide_poison(connecting(5s), false, 6, 7, kNow).elapsed, 5s);
  // The Online of the connect in progress could not be used: that connect is over.
  EXPECT_EQ(decide_poison(connecting(1s), false, 6, 7, kNow, /*connect_ended=*/true).kind,
            Kind::Poison);
  // connect_ended lifts only the 20 s window. The epoch check comes before it, so a second
  // poisoning of epoch 7 is still dropped.
  EXPECT_EQ(decide_poison(connecting(1s), false, 7, 7, kNow, /*connect_ended=*/true).kind,
            Kind::AlreadyPoisoned);
}

TEST(ConnectWatchdog, ReconnectsWhatIsStuckAndForgivesSleep) {
  using Kind = WatchdogAction::Kind;
  // The defaults describe a punctual check with the network allowed and no attempts, so a row that
  // leaves out the kind expects Nothing. Two attempts put the idle limit at 15 << 2 = 60 s, hence
  // the rows at 59 s and 60 s. A lateness of exactly 5 s still counts as punctual, because only
  // more than one period triggers a reset.
  const struct {
    const char* what;
    State state;
    bool fatal_stop = false;
    bool allowed = true;
    std::uint32_t attempts = 0;
    rt::Duration lateness = 0ms;
    Kind kind = Kind::Nothing;
  } cases[] = {
      {"connecting 19 s", connecting(19s)},
      {"connecting 20 s", connecting(20s), false, true, 0, 0ms, Kind::ForceFreshReconnect},
      {"connecting for minutes, but the check is 30 s late", connecting(600s), false, true, 0, 30s,
       Kind::ResetInstants},
      {"a check 5 s late is no sleep", connecting(20s), false, true, 0, 5s,
       Kind::ForceFreshReconnect},
      {"fatal stop", connecting(600s), true, true, 0, 0ms, Kind::Nothing},
      {"no usable network", idle(600s), false, false, 0, 0ms, Kind::Nothing},
      {"no usable network, late", idle(600s), false, false, 0, 30s, Kind::Nothing},
      {"idle 14 s", idle(14s)},
      {"idle 15 s", idle(15s), false, true, 0, 0ms, Kind::Reconnect},
      {"idle 59 s after two attempts", idle(59s), false, true, 2},
      {"idle 60 s after two attempts", idle(60s), false, true, 2, 0ms, Kind::Reconnect},
      {"idle 239 s after nine attempts", idle(239s), false, true, 9},
      {"idle 240 s after nine attempts", idle(240s), false, true, 9, 0ms, Kind::Reconnect},
      {"disconnected stays down", State{}, false, true, 9},
      {"connected", State{State::Connected{}}, false, true, 9},
      {"suspended", State{State::Suspended{}}, false, true, 9},
  };
  for (const auto& c : cases) {
    // Only the kind is compared; the label names the failing row, since all rows share this one
    // expectation.
    EXPECT_EQ(
        check_connect_watchdog(c.state, c.fatal_stop, c.allowed, c.attempts, c.lateness, kNow).kind,
        c.kind)
        << c.what;
  }
}

}  // namespace
}  // namespace tessarin_session::actor::supervision
