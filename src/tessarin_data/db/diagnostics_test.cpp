/*
 * Tests the diagnostics store through a real database and the session rebuilding on its own. The
 * fixture reads connection events back through the loader and stages push events with plain SQL,
 * as this store has no function for writing them. One session test goes through record and
 * load_reconnect_sessions, and a table of cases calls the rebuilding directly.
 */
#include "tessarin_data/db/diagnostics.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::diagnostics {
namespace {
namespace diagnostics_test {

// A fixed time keeps the retention arithmetic independent of the clock.
constexpr std::int64_t kNow = 1'704'067'200;

class DiagnosticsStoreTest : public test_support::DatabaseTest {
 protected:
  // Loads from time 0 without a limit, so it returns everything the account has. A failed load is
  // reported by the EXPECT and gives an empty list, as ASSERT cannot be used in a function that
  // returns a value.
  std::vector<DiagnosticEventRow> events(const std::string& account) {
    auto rows = block(load_recent_since(pool(), account, 0, -1));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<DiagnosticEventRow>{};
  }
  // `reason_sql` is put into the statement as an SQL expression, so the caller writes NULL or a
  // quoted string such as 'timeout'. The other texts are quoted here and must not contain a single
  // quote.
  void stage(const std::string& account, std::int64_t at, const std::string& event,
             const std::string& reason_sql) {
    exec("INSERT INTO push_diag_events (account, occurred_at, event, reason) VALUES ('" + account +
         "', " + std::to_string(at) + ", '" + event + "', " + reason_sql + ")");
  }
};

TEST_F(DiagnosticsStoreTest, RecordsEventsWithNullForNoReasonAndPrunesBeforeTheLimit) {
  // The two events sit on either side of the pruning limit: this one exactly on it, the next one
  // second earlier.
  const DiagnosticEventRow kept{"me@x", kNow - kRetentionSecs, "reconnect", "disconnected",
                                std::nullopt};
  const DiagnosticEventRow old{"other@x", kNow - kRetentionSecs - 1, "reconnect", "fatal",
                               "stream error"};
  ASSERT_TRUE(block(record(pool(), kept)));
  ASSERT_TRUE(block(record(pool(), old)));
  // typeof tells NULL from an empty string, which a plain reading as text might not show.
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
  // Ids are counted over both accounts, so me@x holds 1 and 3. Id 3 has the earlier time, 5
  // against 20, and still comes second, which shows the order is by id.
  EXPECT_EQ(*staged, (std::vector<StagedPushEvent>{{1, 20, std::nullopt, "push_connected"},
                                                   {3, 5, "timeout", "push_failed"}}));

  ASSERT_TRUE(block(delete_staged_push_events(pool(), {1, 3})));
  EXPECT_TRUE(block(load_staged_push_events(pool(), "me@x"))->empty());
  // The event of other@x, id 2, was not in the list and must remain.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM push_diag_events"), "1");
}

DiagnosticEventRow reconnect_event(std::int64_t at, std::string event,
                                   std::optional<std::string> reason = std::nullopt,
                                   std::string category = std::string(kReconnect)) {
  return {"me@x", at, std::move(category), std::move(event), std::move(reason)};
}

TEST_F(DiagnosticsStoreTest, SessionsAreRebuiltFromTheStoredEventsNewestFirst) {
  // The resume at 300 is recorded before the one at 200, and the fresh binding at 450 has another
  // category, so the result depends on sorting and filtering.
  for (const auto& row :
       {reconnect_event(100, "connected_fresh"), reconnect_event(300, "connected_resumed"),
        reconnect_event(200, "connected_resumed"), reconnect_event(400, "disconnected", "fatal"),
        reconnect_event(450, "connected_fresh", std::nullopt, "push"),
        reconnect_event(500, "connected_resumed")}) {
    ASSERT_TRUE(block(record(pool(), row)));
  }
  auto sessions = block(load_reconnect_sessions(pool(), "me@x", 0));
  // The stretch from 100 takes both resumes and ends at 400. Were the event at 450 not filtered
  // out, the resume at 500 would count on it; instead it opens an approximate stretch of its own.
  EXPECT_EQ(sessions.value(),
            (std::vector<ReconnectSession>{
                {.start = 500, .ongoing = true, .start_approx = true},
                {.start = 100, .end = 400, .resumes = 2, .end_reason = "fatal"}}));
  EXPECT_TRUE(block(load_reconnect_sessions(pool(), "other@x", 0)).value().empty());
}

TEST(ReconnectSessionsTest, FreshBindingsAndDisconnectsEndTheOpenSession) {
  // In the second case "resume_failed" is an unknown event and changes nothing. In the third the
  // disconnect at 100 finds no open stretch, so the first one starts at 200. The fourth would
  // leave an ongoing stretch if the two events at 100 changed places, and the last is emptied by
  // the category filter.
  const struct {
    std::vector<DiagnosticEventRow> rows;
    std::vector<ReconnectSession> sessions;
  } cases[] = {
      {{reconnect_event(100, "connected_fresh"), reconnect_event(200, "connected_fresh")},
       {{.start = 200, .ongoing = true}, {.start = 100, .end = 200, .end_reason = "fresh_rebind"}}},
      {{reconnect_event(100, "connected_fresh"), reconnect_event(150, "resume_failed"),
        reconnect_event(200, "disconnected", "stream reset")},
       {{.start = 100, .end = 200, .end_reason = "recoverable"}}},
      {{reconnect_event(100, "disconnected", "fatal"), reconnect_event(200, "connected_fresh"),
        reconnect_event(300, "disconnected")},
       {{.start = 200, .end = 300, .end_reason = "recoverable"}}},
      // Equal times keep the order in which they were loaded.
      {{reconnect_event(100, "connected_fresh"), reconnect_event(100, "disconnected", "fatal")},
       {{.start = 100, .end = 100, .end_reason = "fatal"}}},
      {{reconnect_event(100, "connected_fresh", std::nullopt, "login")}, {}},
  };
  for (const auto& c : cases) {
    // The number of rows is printed on failure to help tell which case it was.
    EXPECT_EQ(rebuild_reconnect_sessions(c.rows), c.sessions) << c.rows.size();
  }
}

}  // namespace diagnostics_test
}  // namespace
}  // namespace tessarin_data::db::diagnostics
