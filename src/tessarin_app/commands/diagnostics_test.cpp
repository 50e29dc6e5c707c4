/*
 * Checks the diagnostics replies end to end: event rows are written to the database, then requests
 * go through a command harness whose actor names the account. The same rows are read with one-day
 * and three-day windows, so the expected numbers follow from which rows fall inside each.
 */
#include "tessarin_app/commands/diagnostics.hpp"

#include <gtest/gtest.h>

#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_core/time.hpp"

namespace {
namespace diagnostics_test {

namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_data::db::diagnostics::ReconnectSession;
using tessarin_session::actor::test_support::exec;

TEST(DiagnosticsCommands, SessionsAndCountsOfTheAccountInTheWindow) {
  // The clock is read once, so the session's expected start and end are the exact stored times.
  const std::int64_t now = tessarin_core::time::now_unix();
  const auto at = [&](std::int64_t ago) { return std::to_string(now - ago); };
  exec(
      "INSERT INTO diagnostic_events (account, occurred_at, category, event, reason) VALUES"
      " ('health@x', " +
      at(2 * 86400) +
      ", 'reconnect', 'connected_fresh', NULL),"
      " ('health@x', " +
      at(600) +
      ", 'reconnect', 'connected_resumed', NULL),"
      " ('health@x', " +
      at(300) +
      ", 'reconnect', 'disconnected', 'stream reset'),"
      " ('health@x', " +
      at(200) +
      ", 'push', 'connected_fresh', NULL),"
      " ('', " +
      at(100) + ", 'reconnect', 'connected_fresh', NULL)");
  CommandHarness harness;
  harness.on_actor([](CommandActor& a) {
    a.account_from_session = true;
    a.account.clear();
  });
  // With the account cleared, the request still succeeds and answers an empty list.
  EXPECT_TRUE(harness.send(messages::RequestReconnectEvents{.days = 1}).value().empty());

  harness.on_actor([](CommandActor& a) { a.account = "health@x"; });
  // The fresh binding two days ago is outside one day: the window begins with a resume.
  EXPECT_EQ(harness.send(messages::RequestReconnectSessions{.days = 1}).value(),
            (std::vector<ReconnectSession>{{.start = now - 600,
                                            .end = now - 300,
                                            .end_reason = "recoverable",
                                            .start_approx = true}}));
  // Three days take in the fresh binding, so the first session has the later connection as its one
  // resume.
  EXPECT_EQ(harness.send(messages::RequestReconnectSessions{.days = 3}).value().at(0).resumes, 1u);
  // The rows 600, 300 and 200 seconds old match; the push event counts too.
  EXPECT_EQ(harness.send(messages::RequestReconnectEvents{.days = 1}).value().size(), 3u);
  EXPECT_EQ(harness.send(messages::RequestConnectionHealth{.days = 1}).value().size(), 3u);
  const auto counts =
      harness.send(messages::RequestReconnectCounts{.days = 1, .daily = false}).value();
  // Summed over the rows, since the test's time of day decides which hours the events fall in.
  std::int64_t counted = 0;
  for (const auto& row : counts) counted += row.n;
  EXPECT_EQ(counted, 2);
}

}  // namespace diagnostics_test
}  // namespace
