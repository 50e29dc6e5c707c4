// The arbiter watchdog against a session actor whose thread is really blocked: it warns while
// the heartbeat is stale, with the age rising, and falls silent once the thread runs again.
// Real time by nature: the watchdog is a thread of its own that reads the wall clock.

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "base/log_capture.hpp"
#include "tessarin_core/time.hpp"

namespace tessarin_test::session {
namespace {
namespace actor_watchdog_test {

using namespace std::chrono_literals;
using tessarin_session::actor::XmppActor;

// The ages of the stall warnings, in order.
std::vector<long> stall_ages(const base::log::ScopedLogCapture& logs) {
  static const std::regex kStall("system arbiter STALLED for (\\d+)ms");
  std::vector<long> ages;
  for (const std::string& line : logs.lines()) {
    std::smatch match;
    if (std::regex_search(line, match, kStall)) ages.push_back(std::stol(match[1]));
  }
  return ages;
}

TEST(ActorWatchdog, WarnsWhileTheThreadIsBlockedWithRisingAgesThenNoMore) {
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
  {
    base::log::ScopedLogCapture logs;
    SessionHarness session;
    heartbeat = session.on_actor([](XmppActor& actor) { return actor.telemetry.heartbeat_ms; });
    EXPECT_GT(heartbeat->load(), 0u);

    // A handler that holds the actor's thread until the watchdog has warned twice (or 15 s).
    rt::test_support::block_on(
        session.executor(), [](const base::log::ScopedLogCapture& logs) -> rt::Task<void> {
          const auto limit = std::chrono::steady_clock::now() + 15s;
          while (stall_ages(logs).size() < 2 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(50ms);
          }
          co_return;
        }(logs));
    const std::vector<long> during = stall_ages(logs);
    ASSERT_GE(during.size(), 2u);
    EXPECT_GT(during.front(), 2000);
    for (std::size_t i = 1; i < during.size(); ++i) EXPECT_GT(during[i], during[i - 1]);

    // Running again, the thread stamps the heartbeat at its next turn and the warnings stop.
    session.on_actor([](XmppActor&) {});
    ASSERT_TRUE(rt::test_support::eventually([&] {
      const auto now = static_cast<std::uint64_t>(tessarin_core::time::now_unix_millis());
      return now - heartbeat->load() < 1000;
    }));
    logs.restart();
    std::this_thread::sleep_for(1500ms);  // three rounds of the watchdog
    EXPECT_TRUE(stall_ages(logs).empty());
  }
  // An actor that is gone is not taken for a stalled one.
  EXPECT_EQ(heartbeat->load(), 0u);
}

}  // namespace actor_watchdog_test
}  // namespace
}  // namespace tessarin_test::session
