// Recording connection events under the user's consent, the 30-day pruning, and the import of
// the events the push helper staged.

#include <gtest/gtest.h>

#include <string>

#include <SQLiteCpp/Database.h>

#include "data_dirs.hpp"
#include "on_loop.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/diagnostics.hpp"
#include "tessarin_proto/diagnostics.hpp"

namespace tessarin_proto::diagnostics {
namespace {

using tessarin_test::proto::database;
using tessarin_test::proto::query_text;

// The tests share one process-wide database, so each uses account names of its own and counts only
// their rows.
class DiagnosticsTest : public tessarin_test::proto::OnLoop<> {
 protected:
  // Switches the policy agreement and the collection setting together, so a test has either full
  // consent or none.
  void consent(bool allowed) {
    tessarin_core::settings::set_privacy_policy_agreed(allowed);
    tessarin_core::settings::set_analytics_collection_enabled(allowed);
  }

  void exec(const std::string& sql) {
    ASSERT_TRUE(block(database().run([&](SQLite::Database& db) -> base::Result<void> {
      db.exec(sql);
      return base::ok();
    })));
  }

  std::string count(const std::string& where) {
    // A count always yields a row, so "?" can match no expected number and shows that something
    // else went wrong.
    return query_text("SELECT count(*) FROM diagnostic_events WHERE " + where).value_or("?");
  }
};

TEST_F(DiagnosticsTest, NothingIsWrittenOrPrunedWithoutConsent) {
  // Forty days is well past the 30-day limit, so a pruning would remove this row.
  const std::int64_t old = tessarin_core::time::now_unix() - 40 * 86400;
  exec(
      "INSERT INTO diagnostic_events (account, occurred_at, category, event) VALUES "
      "('quiet@example.org', " +
      std::to_string(old) + ", 'reconnect', 'fatal')");
  consent(false);
  block(record_event("quiet@example.org", "reconnect", "disconnected", std::nullopt));
  // The row left is the seeded one: a new record alone would make two, a pruning alone would leave
  // none.
  EXPECT_EQ(count("account = 'quiet@example.org'"), "1");
}

TEST_F(DiagnosticsTest, RecordingStoresTheEventAndPrunesEveryAccountsOldOnes) {
  const std::int64_t now = tessarin_core::time::now_unix();
  // The two rows lie a day to either side of the limit, at 31 and 29 days of 86400 seconds, and
  // belong to an account other than the recording one.
  exec(
      "INSERT INTO diagnostic_events (account, occurred_at, category, event) VALUES "
      "('other@example.org', " +
      std::to_string(now - 31 * 86400) +
      ", 'reconnect', 'old'), "
      "('other@example.org', " +
      std::to_string(now - 29 * 86400) + ", 'reconnect', 'recent')");
  consent(true);
  block(record_event("me@example.org", "reconnect", "connected_fresh", std::nullopt));
  block(record_event("me@example.org", "reconnect", "disconnected", "io error"));
  // Consent is withdrawn before the checks, so it does not stay on for later tests.
  consent(false);
  EXPECT_EQ(count("account = 'me@example.org' AND event = 'connected_fresh' AND reason IS NULL"),
            "1");
  EXPECT_EQ(count("account = 'me@example.org' AND event = 'disconnected' AND reason = 'io error'"),
            "1");
  EXPECT_EQ(count("account = 'other@example.org' AND event = 'old'"), "0");
  EXPECT_EQ(count("account = 'other@example.org' AND event = 'recent'"), "1");
}

TEST_F(DiagnosticsTest, StagedEventsOfTheAccountAreImportedOnceWithoutConsent) {
  consent(false);
  exec(
      "INSERT INTO push_diag_events (account, occurred_at, event, reason) VALUES "
      "('staged@example.org', 100, 'helper_connected', NULL), "
      "('someone@example.org', 200, 'helper_connected', NULL), "
      "('staged@example.org', 300, 'helper_failed', 'timeout')");
  ASSERT_TRUE(block(import_staged_push_events("staged@example.org")));
  // Both rows must keep their time, event and reason. The category is not among the staged values;
  // the import supplies it.
  EXPECT_EQ(count("account = 'staged@example.org' AND category = 'reconnect' AND "
                  "((occurred_at = 100 AND event = 'helper_connected' AND reason IS NULL) OR "
                  "(occurred_at = 300 AND event = 'helper_failed' AND reason = 'timeout'))"),
            "2");
  // The one staged row left is the other account's, which this import must not touch.
  EXPECT_EQ(query_text("SELECT count(*) FROM push_diag_events"), "1");
  // A second import finds nothing staged for the account, so the count stays at 2 and does not
  // become 4.
  ASSERT_TRUE(block(import_staged_push_events("staged@example.org")));
  EXPECT_EQ(count("account = 'staged@example.org'"), "2");
}

}  // namespace
}  // namespace tessarin_proto::diagnostics
