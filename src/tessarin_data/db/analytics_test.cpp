/*
 * Checks that clearing removes the right rows, rolls back as a whole and treats the event ids as
 * intended. Tests fill the five tables for one or two accounts, clear, and then compare the row
 * counts as one text. next_ids adds rows of its own, so it comes after the counts.
 */
#include "tessarin_data/db/analytics.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::analytics {
namespace {
namespace analytics_test {

class AnalyticsTest : public test_support::DatabaseTest {
 protected:
  // One row in each of the five tables for the account.
  void fill(const std::string& account) {
    // The first three inserts name no columns and depend on the tables' column order. The account
    // is pasted into the SQL text, so it must not contain a quote.
    exec("INSERT INTO data_usage_hourly VALUES ('" + account +
         "', 3600, 'xmpp', 'incoming', 'chat', 'message', 'p@x', 'contact', 10, 1);"
         "INSERT INTO data_usage_category VALUES ('" +
         account +
         "', 3600, 'xmpp', 'incoming', 'chat', 10, 1);"
         "INSERT INTO data_usage_peer VALUES ('" +
         account +
         "', 3600, 'p@x', 'contact', 'incoming', 10, 1);"
         "INSERT INTO diagnostic_events (account, occurred_at, category, event) VALUES ('" +
         account +
         "', 1, 'reconnect', 'connected_fresh');"
         "INSERT INTO push_diag_events (account, occurred_at, event) VALUES ('" +
         account + "', 1, 'push_connected');");
  }
  // The rows of the account in the five tables, in their order, joined by "/".
  std::string rows_of(const std::string& account) {
    std::string counts;
    for (const char* table : {"data_usage_hourly", "data_usage_category", "data_usage_peer",
                              "diagnostic_events", "push_diag_events"}) {
      if (!counts.empty()) counts += "/";
      counts += query_text(std::string("SELECT COUNT(*) FROM ") + table + " WHERE account = '" +
                           account + "'")
                    .value();
    }
    return counts;
  }
  // Adds one event to each event table and gives the highest ids as "a/b"; the new rows belong to
  // me@x and stay.
  std::string next_ids() {
    exec(
        "INSERT INTO diagnostic_events (account, occurred_at, category, event)"
        " VALUES ('me@x', 2, 'reconnect', 'connected_fresh');"
        "INSERT INTO push_diag_events (account, occurred_at, event)"
        " VALUES ('me@x', 2, 'push_connected')");
    return query_text(
               "SELECT (SELECT MAX(id) FROM diagnostic_events) || '/' ||"
               " (SELECT MAX(id) FROM push_diag_events)")
        .value();
  }
};

TEST_F(AnalyticsTest, ClearingAnAccountKeepsTheOthersAndTheIdCounters) {
  fill("me@x");
  fill("other@x");
  ASSERT_TRUE(block(clear_account(pool(), "me@x")));
  EXPECT_EQ(rows_of("me@x"), "0/0/0/0/0");
  EXPECT_EQ(rows_of("other@x"), "1/1/1/1/1");
  // The two fills took ids 1 and 2 in each event table, so the next row gets 3.
  EXPECT_EQ(next_ids(), "3/3");

  // No account matches nothing.
  ASSERT_TRUE(block(clear_account(pool(), "")));
  EXPECT_EQ(rows_of("other@x"), "1/1/1/1/1");
}

TEST_F(AnalyticsTest, AStatementFailingInsideTheClearingDeletesNothing) {
  fill("me@x");
  // The trigger sits on the table that is cleared last of the five, so four deletions have already
  // run when the abort comes; counts of 1 show that they were undone.
  exec(
      "CREATE TRIGGER keep_push_events BEFORE DELETE ON push_diag_events"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(block(clear_account(pool(), "me@x")));
  EXPECT_EQ(rows_of("me@x"), "1/1/1/1/1");
  EXPECT_FALSE(block(clear_all(pool())));
  EXPECT_EQ(rows_of("me@x"), "1/1/1/1/1");
}

TEST_F(AnalyticsTest, ClearingAllEmptiesEveryAccountAndRestartsTheEventIds) {
  fill("me@x");
  fill("other@x");
  ASSERT_TRUE(block(clear_all(pool())));
  EXPECT_EQ(rows_of("me@x"), "0/0/0/0/0");
  EXPECT_EQ(rows_of("other@x"), "0/0/0/0/0");
  // Without the counter reset the next ids would be 3, even in empty tables.
  EXPECT_EQ(next_ids(), "1/1");
}

}  // namespace analytics_test
}  // namespace
}  // namespace tessarin_data::db::analytics
