/*
 * Drives the lifecycle handlers through a CommandHarness and checks which messages the scripted
 * session receives, along with log lines and events. The BackgroundDetach tests run on a paused
 * clock and step through the checks one second at a time; the CommandLifecycle tests cover the
 * handlers that need no timer. Posted messages return at once, so tests often send a status
 * request afterwards: its answer shows that the earlier messages have been handled. Those
 * GetSessionStatus entries are then removed before comparing.
 */
#include "tessarin_app/commands/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/settings.hpp"

namespace {
namespace lifecycle_test {

using namespace std::chrono_literals;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_core::network::NetworkKind;
using ::testing::ElementsAre;
namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;

// Only the start of the line, since the values after it vary with the state of the session.
constexpr std::string_view kDeferred = "suspend: session still settling, deferring detach";
// The whole line with its values: every sync is closed and no room is catching up, so the missing
// profile alone keeps the session unsettled.
constexpr std::string_view kCeiling =
    "suspend: ready ceiling reached, detaching anyway (profile_ready=false "
    "muc_join_sync_open=false "
    "mam_catchup_sync_open=false muc_self_ping_sync_open=false muc_mam_catchup_rooms=0)";
constexpr std::string_view kDebounce =
    "suspend: returned to foreground within debounce; keeping session attached";

// Starts at an index into the captured log, so lines written before the test's own starting point
// are not counted.
std::size_t count_lines(std::size_t first, std::string_view text) {
  auto lines = base::log::LogCapture::instance().lines_since(first);
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The background detach suspends the session; the connectivity mode lets it.
class BackgroundDetach : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode must be set for a suspend to reach the timer at all; otherwise the handler may keep
    // the session attached and return.
    tessarin_core::settings::set_connectivity_mode(
        tessarin_core::settings::ConnectivityMode::Polling);
    harness_.emplace();
    harness_->with_session();
    harness_->subscribe();
    // The active account as read at the start is gone: the test's own follows.
    harness_->on_actor([](CommandActor& a) { a.account_from_session = true; });
  }
  // Ends the harness while the paused clock it runs on still exists.
  void TearDown() override { harness_.reset(); }

  void with_account(std::string account) {
    harness_->on_actor([account](CommandActor& a) { a.account = account; });
  }
  // The session messages received so far; a status request is answered after all of them.
  std::vector<std::string> session_got() {
    (void)harness_->send(messages::RequestSessionStatus{});
    auto got = harness_->script().received();
    // Takes out the status requests this helper sends as a barrier, leaving only what the
    // lifecycle code sent.
    std::erase(got, "GetSessionStatus");
    return got;
  }
  // Waits until a timer is armed for that instant. Moving the clock earlier would let the actor
  // arm it from the later time, and the seconds counted by the test would no longer match.
  void wait_for_check_at(rt::Instant at) { ASSERT_TRUE(clock_.wait_for_deadline(at)); }

  // Declared before the harness, so time is already paused when the harness is built and stays so
  // until it is gone.
  rt::test_support::PausedClock clock_;
  std::optional<CommandHarness> harness_;
};

TEST_F(BackgroundDetach, WaitsForTheSessionToSettleCheckingEverySecond) {
  with_account("alice@x");
  base::log::ScopedLogCapture logs;
  const std::size_t first = base::log::LogCapture::instance().size();
  const rt::Instant start = clock_.now();
  harness_->post(messages::SuspendDisconnectRequested{});
  wait_for_check_at(start + 1s);
  clock_.advance(1s);
  // A check armed for the second second proves that the first one ran and put the detach off, so
  // exactly one deferred line is expected.
  wait_for_check_at(start + 2s);
  EXPECT_EQ(count_lines(first, kDeferred), 1u);
  // Settled now: the next check detaches.
  harness_->publish(events::ProfileReady{});
  clock_.advance(1s);
  ASSERT_TRUE(rt::test_support::eventually([&] { return !harness_->script().received().empty(); }));
  EXPECT_THAT(session_got(), ElementsAre("SuspendDisconnect"));
  // The detach came from the session having settled, not from time running out.
  EXPECT_FALSE(logs.contains("ready ceiling"));
}

TEST_F(BackgroundDetach, ASessionThatNeverSettlesIsDetachedAtTheTwentySecondCeiling) {
  with_account("alice@x");
  base::log::ScopedLogCapture logs;
  const std::size_t first = base::log::LogCapture::instance().size();
  const rt::Instant start = clock_.now();
  harness_->post(messages::SuspendDisconnectRequested{});
  // A second request while one is pending is ignored.
  harness_->post(messages::SuspendDisconnectRequested{});
  // Steps through the checks at 1 to 19 s, each of which defers and arms the next one.
  for (int second = 1; second < 20; ++second) {
    wait_for_check_at(start + std::chrono::seconds(second));
    clock_.advance(1s);
  }
  // The check for 20 s is armed but has not run, so nothing has been sent after 19 deferrals.
  wait_for_check_at(start + 20s);
  EXPECT_TRUE(session_got().empty());
  EXPECT_EQ(count_lines(first, kDeferred), 19u);
  EXPECT_TRUE(
      logs.contains("suspend: disconnect already pending; ignoring duplicate suspend event"));
  // Now the time equals the deadline, which no longer counts as before it, so the session is
  // detached although it has not settled.
  clock_.advance(1s);
  ASSERT_TRUE(rt::test_support::eventually([&] { return logs.contains(kCeiling); }));
  EXPECT_THAT(session_got(), ElementsAre("SuspendDisconnect"));
}

TEST_F(BackgroundDetach, WithoutAnAccountItDetachesAtOnce) {
  with_account("");
  harness_->post(messages::SuspendDisconnectRequested{});
  // The clock is never advanced here: the timer has a zero delay when no account is set.
  ASSERT_TRUE(rt::test_support::eventually([&] { return !harness_->script().received().empty(); }));
  EXPECT_THAT(session_got(), ElementsAre("SuspendDisconnect"));
}

TEST_F(BackgroundDetach, ComingBackWithinTheWindowKeepsTheSession) {
  with_account("alice@x");
  base::log::ScopedLogCapture logs;
  const rt::Instant start = clock_.now();
  harness_->post(messages::SuspendDisconnectRequested{});
  // Makes sure the detach is pending before the return is posted, otherwise the other branch, a
  // real resume, would be tested.
  wait_for_check_at(start + 1s);
  harness_->post(messages::SuspendReconnectRequested{.kind = NetworkKind::Unmetered});
  EXPECT_TRUE(session_got().empty());
  EXPECT_TRUE(logs.contains(kDebounce));
  // Well past the ceiling of 20 s, so an aborted timer that still fired would show up here.
  clock_.advance(30s);
  EXPECT_TRUE(session_got().empty());
  // The session was never detached, so there is no resume to announce.
  EXPECT_TRUE(harness_->events().of<events::ResumedFromSuspend>().empty());
}

TEST_F(BackgroundDetach, CancelsRequestsStillWaitingForTheSession) {
  with_account("");
  rt::Notify never;
  // Keeps the session from answering, so the status request stays open until something cancels it.
  harness_->script().hold("GetSessionStatus", never);
  // Gives the held answer an account, so the empty status received below can only come from the
  // cancel.
  harness_->script().status.account = "alice@x";
  auto asking = harness_->address().send(messages::RequestSessionStatus{});
  auto pending = rt::spawn(harness_->worker(), std::move(asking));
  // The request must have reached the session before the suspend is posted, or there would be
  // nothing waiting to cancel.
  ASSERT_TRUE(rt::test_support::eventually([&] { return !harness_->script().received().empty(); }));
  harness_->post(messages::SuspendDisconnectRequested{});
  auto answered = rt::test_support::block_on(harness_->worker(), pending.join());
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, tessarin_core::controller::SessionStatus{});
  // The token was replaced: a later request waits for the session again.
  harness_->script().hold("GetSessionStatus", rt::Notify());
  never.notify_one();
}

// The steps build on each other: whether a change detaches or reconnects depends on the flags left
// by the one before. Step two reconnects with was_blocked set because step one stored the offline
// state, although it sent nothing.
TEST(CommandLifecycle, NetworkChangesDetachAndReconnectTheSession) {
  tessarin_core::settings::set_wifi_only(true);
  CommandHarness harness;
  harness.with_session();
  base::log::ScopedLogCapture logs;
  struct Step {
    NetworkKind previous;
    NetworkKind kind;
    std::vector<std::string> sent;
  };
  const Step steps[] = {
      // The first classification only logs, even offline.
      {NetworkKind::Unknown, NetworkKind::Offline, {}},
      {NetworkKind::Offline,
       NetworkKind::Unmetered,
       {"SuspendDisconnect network", "SuspendReconnect"}},
      {NetworkKind::Unmetered, NetworkKind::Unmetered, {}},
      // Metered with the wifi-only setting on detaches, once.
      {NetworkKind::Unmetered, NetworkKind::PotentiallyMetered, {"SuspendDisconnect network"}},
      {NetworkKind::PotentiallyMetered, NetworkKind::PotentiallyMetered, {}},
      {NetworkKind::PotentiallyMetered,
       NetworkKind::Unmetered,
       {"SuspendDisconnect network", "SuspendReconnect"}},
  };
  // The script's list keeps growing over the steps, so only the part after this count belongs to
  // the current one.
  std::size_t seen = 0;
  for (const auto& step : steps) {
    harness.post(messages::NetworkStateChanged{.kind = step.kind, .previous = step.previous});
    (void)harness.send(messages::RequestSessionStatus{});
    auto got = harness.script().received();
    std::erase(got, "GetSessionStatus");
    std::vector<std::string> sent(got.begin() + static_cast<std::ptrdiff_t>(seen), got.end());
    seen = got.size();
    EXPECT_EQ(sent, step.sent) << tessarin_core::network::to_string(step.previous) << " -> "
                               << tessarin_core::network::to_string(step.kind);
  }
  EXPECT_TRUE(logs.contains("initial network classification: Offline"));
  EXPECT_TRUE(logs.contains(
      "network-change reconnect: PotentiallyMetered -> Unmetered (was_blocked=true)"));
  // The kind is also stored for the rest of the program, and the last step leaves it at Unmetered.
  EXPECT_EQ(tessarin_core::network::current(), NetworkKind::Unmetered);
  // The setting is not tied to the harness, so it is turned off again for the tests that follow.
  tessarin_core::settings::set_wifi_only(false);
}

// With no detach pending, the first return is offline and detaches for the network, and the second
// finds it usable and reconnects.
TEST(CommandLifecycle, ReturningOfflineWithNothingPendingDetachesForTheNetwork) {
  CommandHarness harness;
  harness.with_session();
  harness.post(messages::SuspendReconnectRequested{.kind = NetworkKind::Offline});
  (void)harness.send(messages::RequestSessionStatus{});
  auto got = harness.script().received();
  std::erase(got, "GetSessionStatus");
  EXPECT_THAT(got, ElementsAre("SuspendDisconnect network"));

  harness.post(messages::SuspendReconnectRequested{.kind = NetworkKind::Unmetered});
  (void)harness.send(messages::RequestSessionStatus{});
  got = harness.script().received();
  std::erase(got, "GetSessionStatus");
  // The list still holds the message from the first return, so only SuspendReconnect is new.
  EXPECT_THAT(got, ElementsAre("SuspendDisconnect network", "SuspendReconnect"));
  // The event is handed to the bus without waiting: it may arrive after the answer.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::ResumedFromSuspend>().empty(); }));
  // Exactly one event for two returns: coming back offline does not count as a resume.
  EXPECT_EQ(harness.events().of<events::ResumedFromSuspend>().size(), 1u);
}

// Both updates write to the same key, the newer cursor first, so a handler that replaced the whole
// entry would lose "n1".
TEST(CommandLifecycle, PagingUpdatesKeepTheOtherHalfOfTheEntry) {
  CommandHarness harness;
  (void)harness.send(messages::UpdateNewerPaging{.key = "bob@x", .newer_cursor = "n1"});
  (void)harness.send(messages::UpdateHistoryPaging{.key = "bob@x",
                                                   .oldest_ts = 5,
                                                   .archive_cursor = "t",
                                                   .before_uid = "o",
                                                   .archive_complete = true});
  // Reads the map on the actor, which owns it, rather than from the test's thread.
  harness.on_actor([](CommandActor& a) {
    const auto& entry = a.paging.at("bob@x");
    EXPECT_EQ(entry.newer_cursor, "n1");
    EXPECT_EQ(entry.oldest_ts, 5);
    EXPECT_EQ(entry.archive_cursor, "t");
    EXPECT_EQ(entry.before_uid, "o");
    EXPECT_TRUE(entry.archive_complete);
  });
}

// No session is attached, so the handler answers with a default status and does not wait for
// anything.
TEST(CommandLifecycle, WithoutASessionTheStatusIsEmpty) {
  CommandHarness harness;
  auto status = harness.send(messages::RequestSessionStatus{});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, tessarin_core::controller::SessionStatus{});
}

}  // namespace lifecycle_test
}  // namespace
