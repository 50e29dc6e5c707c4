/*
 * Drives the statistics handlers through a CommandHarness and a database. The first test follows
 * one count from the data-usage actor's memory through the flush of a query into a row, and then
 * through its clearing. The second writes rows directly with SQL and checks which of them the
 * account and the window let through.
 */
#include "tessarin_app/commands/statistics.hpp"

#include <gtest/gtest.h>

#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"

namespace {
namespace statistics_test {

namespace messages = tessarin_app::commands::messages;
namespace data_usage = tessarin_session::data_usage;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_session::actor::test_support::exec;

// The fields are written on the actor's own thread between two messages, so a request sent
// afterwards sees the new account.
void set_account(CommandHarness& harness, std::string account) {
  harness.on_actor([account = std::move(account)](CommandActor& a) mutable {
    a.account = std::move(account);
    a.account_from_session = true;
  });
}

TEST(StatisticsCommands, QueriesReadTheFlushedCountsOfTheAccountAndClearingDeletesThem) {
  // Switched on before the usage is recorded and off again at the end, so that tests run later in
  // the process find both off.
  tessarin_core::settings::set_privacy_policy_agreed(true);
  tessarin_core::settings::set_analytics_collection_enabled(true);
  rt::Arbiter worker("app-test-usage");
  auto usage = rt::start<data_usage::DataUsageActor>(worker.executor());
  CommandHarness harness;
  // Without this address the queries would skip the flush and miss the count held in memory.
  harness.post(messages::SetCommandDataUsageActor{usage});
  set_account(harness, "counted@x");
  // Only in the actor's memory until a flush.
  usage.do_send(data_usage::RecordHttpUsage{.account = "counted@x",
                                            .operation = "uploads",
                                            .peer_id = "friend@x",
                                            .peer_kind = "contact",
                                            .bytes = 1234,
                                            .outgoing = true});

  // No flush is asked for here: the query does it, and the one recorded upload comes back as one
  // row.
  const auto rows = harness.send(messages::RequestDataUsage{.days = 1}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bytes, 1234u);
  // With daily left unset the buckets are hours, so the start is a whole multiple of 3600.
  EXPECT_EQ(rows[0].bucket_start % 3600, 0);
  const auto top = harness.send(messages::RequestTopPeers{.days = 1}).value();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].peer_id, "friend@x");

  EXPECT_TRUE(harness.send(messages::ClearDataUsage{}).value());
  // This query flushes too, so an empty list also shows that the cleared count was not written
  // back.
  EXPECT_TRUE(harness.send(messages::RequestDataUsage{.days = 1}).value().empty());
  // True means that the delete ran, not that it found rows.
  EXPECT_TRUE(harness.send(messages::ClearDataUsage{}).value());
  tessarin_core::settings::set_analytics_collection_enabled(false);
  tessarin_core::settings::set_privacy_policy_agreed(false);
}

TEST(StatisticsCommands, WithoutAnAccountQueriesAreEmptyAndTheWindowIsOneToNinetyDays) {
  // Integer division rounds down to the full hour: 7300 / 3600 * 3600 is 7200.
  const std::int64_t hour = tessarin_core::time::now_unix() / 3600 * 3600;
  exec("INSERT INTO data_usage_category VALUES ('', " + std::to_string(hour) +
       ", 'xmpp', 'incoming', 'chat', 5, 1), ('window@x', " + std::to_string(hour - 2 * 86400) +
       ", 'xmpp', 'incoming', 'chat', 7, 1), ('window@x', " + std::to_string(hour - 100 * 86400) +
       ", 'xmpp', 'incoming', 'chat', 9, 1)");
  // No data-usage actor is set, so the flush step does nothing and only the inserted rows count.
  CommandHarness harness;
  set_account(harness, "");
  // A row with an empty account exists in the current hour, so the empty list comes from the
  // account check and not from a lack of data.
  EXPECT_TRUE(harness.send(messages::RequestUsageHourOfDay{.days = 1}).value().empty());
  set_account(harness, "window@x");
  const struct {
    std::int32_t days;
    std::size_t rows;
  } cases[] = {{-5, 0}, {0, 0}, {3, 1}, {90, 1}, {1000, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(
        harness.send(messages::RequestDataUsage{.days = c.days, .daily = true}).value().size(),
        c.rows)
        << c.days;
  }
}

}  // namespace statistics_test
}  // namespace
