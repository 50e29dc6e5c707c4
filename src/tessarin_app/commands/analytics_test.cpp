/*
 * Checks the analytics commands against a real database, with rows put in by SQL and counted
 * afterwards. Two of the statistics tables, one for usage and one for events, stand for the rest.
 */
#include "tessarin_app/commands/analytics.hpp"

#include <gtest/gtest.h>

#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_core/settings.hpp"

namespace {
namespace analytics_test {

namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_session::actor::test_support::exec;
using tessarin_session::actor::test_support::query_int;

// Adds one row to each of the two tables, so one call raises statistics_rows by 2.
void add_statistics(const std::string& account) {
  exec("INSERT INTO data_usage_category VALUES ('" + account +
       "', 0, 'xmpp', 'incoming', 'chat', 1, 1);"
       "INSERT INTO diagnostic_events (account, occurred_at, category, event) VALUES ('" +
       account + "', 1, 'reconnect', 'connected_fresh')");
}

// Counts over all accounts, which is what the consent check needs: zero means that nobody's rows
// are left.
std::int64_t statistics_rows() {
  return query_int(
      "SELECT (SELECT COUNT(*) FROM data_usage_category) +"
      " (SELECT COUNT(*) FROM diagnostic_events)");
}

// The second account is there to catch a deletion that forgets its account condition.
TEST(AnalyticsCommands, ClearingTakesTheActiveAccountsRowsOnly) {
  add_statistics("clear@x");
  add_statistics("keep@x");
  CommandHarness harness;
  harness.on_actor([](CommandActor& a) {
    a.account = "clear@x";
    a.account_from_session = true;
  });
  EXPECT_TRUE(harness.send(messages::ClearAnalytics{}).value());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM diagnostic_events WHERE account = 'clear@x'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM diagnostic_events WHERE account = 'keep@x'"), 1);
}

TEST(AnalyticsCommands, ConsentIsEnforcedOnlyWhileThePolicyIsNotAgreed) {
  CommandHarness harness;
  add_statistics("consent@x");
  // Written as "TRUE" in capitals to show that the stored text counts as agreement in this
  // spelling too.
  const tessarin_core::settings::Update agreed{"pushPrivacyPolicyAgreed", "TRUE"};
  tessarin_core::settings::write_values({&agreed, 1});
  (void)harness.send(messages::EnforceAnalyticsConsent{});
  EXPECT_GT(statistics_rows(), 0);

  tessarin_core::settings::set_privacy_policy_agreed(false);
  (void)harness.send(messages::EnforceAnalyticsConsent{});
  EXPECT_EQ(statistics_rows(), 0);
  add_statistics("consent@x");
  // The row added after the deletion gets id 1, so the numbering has started over and does not
  // reveal that earlier events existed.
  EXPECT_EQ(query_int("SELECT MAX(id) FROM diagnostic_events"), 1);
}

// Asking is also what marks the revision as reported: the first call gives true, the same call
// again gives false.
TEST(AnalyticsCommands, ANewPolicyRevisionIsReportedOnce) {
  CommandHarness harness;
  EXPECT_TRUE(harness.send(messages::ReconcilePrivacyPolicy{}).value());
  EXPECT_FALSE(harness.send(messages::ReconcilePrivacyPolicy{}).value());
}

}  // namespace analytics_test
}  // namespace
