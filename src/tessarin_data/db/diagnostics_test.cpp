#include "tessarin_data/db/diagnostics.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::diagnostics {
namespace {
namespace diagnostics_test {

constexpr std::int64_t kNow = 1'704'067'200;

class DiagnosticsStoreTest : public test_support::DatabaseTest {
 protected:
  std::vector<DiagnosticEventRow> events(const std::string& account) {
    auto rows = block(load_recent_since(pool(), account, 0, -1));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<DiagnosticEventRow>{};
  }
  void stage(const std::string& account, std::int64_t at, const std::string& event,
             const std::string& reason_sql) {
    exec("INSERT INTO push_diag_events (account, occurred_at, event, reason) VALUES ('" + account +
         "', " + std::to_string(at) + ", '" + event + "', " + reason_sql + ")");
  }
};

TEST_F(DiagnosticsStoreTest, RecordsEventsWithNullForNoReasonAndPrunesBeforeTheLimit) {
  const DiagnosticEventRow kept{"me@x", kNow - kRetentionSecs, "reconnect", "disconnected",
                                std::nullopt};
  const DiagnosticEventRow old{"other@x", kNow - kRetentionSecs - 1, "reconnect", "fatal",
                               "stream error"};
  ASSERT_TRUE(block(record(pool(), kept)));
  ASSERT_TRUE(block(record(pool(), old)));
  EXPECT_EQ(query_text("SELECT typeof(reason) FROM diagnostic_events WHERE account = 'me@x'"),
            "null");
  EXPECT_EQ(events("other@x"), std::vector<DiagnosticEventRow>{old});

  ASSERT_TRUE(block(prune_before(pool(), kNow - kRetentionSecs)));
  EXPECT_EQ(events("me@x"), std::vector<DiagnosticEventRow>{kept});
  EXPECT_TRUE(events("other@x").empty());
}

TEST_F(DiagnosticsStoreTest, StagedEventsLoadPerAccountInOrderAndDeleteById) {
  stage("me@x", 20, "push_connected", "NULL");
  stage("other@x", 10, "push_failed", "'x'");
  stage("me@x", 5, "push_failed", "'timeout'");
  auto staged = block(load_staged_push_events(pool(), "me@x"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, (std::vector<StagedPushEvent>{{1, 20, std::nullopt, "push_connected"},
                                                   {3, 5, "timeout", "push_failed"}}));

  ASSERT_TRUE(block(delete_staged_push_events(pool(), {1, 3})));
  EXPECT_TRUE(block(load_staged_push_events(pool(), "me@x"))->empty());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM push_diag_events"), "1");
}

}  // namespace diagnostics_test
}  // namespace
}  // namespace tessarin_data::db::diagnostics
