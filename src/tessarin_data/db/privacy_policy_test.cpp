/*
 * Checks on a test database that a new policy revision is reported once and that only the
 * platform's own newest one counts, while every call marks all of them.
 */
#include "tessarin_data/db/privacy_policy.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::privacy_policy {
namespace {
namespace privacy_policy_test {

class PrivacyPolicyTest : public test_support::DatabaseTest {
 protected:
  bool take() { return block(take_current_unacknowledged(pool(), std::string(kPlatform))).value(); }
  // Lists revisions as "2:0 3:0"; an empty table makes group_concat give NULL, which turns into an
  // empty string.
  std::string acknowledged() {
    return query_text(
               "SELECT group_concat(version || ':' || acknowledged, ' ') FROM"
               " (SELECT version, acknowledged FROM privacy_policy_revisions ORDER BY version)")
        .value_or("");
  }
};

TEST_F(PrivacyPolicyTest, TheNewestRevisionOfAFreshDatabaseIsReportedOnce) {
  EXPECT_EQ(acknowledged(), "2:0 3:0 4:0 5:0");
  EXPECT_TRUE(take());
  EXPECT_EQ(acknowledged(), "2:1 3:1 4:1 5:1");
  // The second take finds the flag set by the first.
  EXPECT_FALSE(take());
}

TEST_F(PrivacyPolicyTest, OnlyTheNewestRevisionOfThePlatformDecidesButAllAreMarked) {
  const struct {
    const char* setup;
    const char* after;
  } cases[] = {
      // Only another platform's revision is new.
      {"UPDATE privacy_policy_revisions SET acknowledged = 1 WHERE version <> 5",
       "2:1 3:1 4:1 5:1"},
      // The newest of the platform is acknowledged, an older one is not.
      {"UPDATE privacy_policy_revisions SET acknowledged = 1 WHERE version = 4", "2:1 3:1 4:1 5:1"},
      {"DELETE FROM privacy_policy_revisions", ""},
  };
  for (const auto& c : cases) {
    // Back to all unacknowledged, so that each setup starts alike; the deleting case comes last
    // because the loop does not put rows back.
    exec("UPDATE privacy_policy_revisions SET acknowledged = 0");
    exec(c.setup);
    EXPECT_FALSE(take()) << c.setup;
    EXPECT_EQ(acknowledged(), c.after) << c.setup;
  }
}

}  // namespace privacy_policy_test
}  // namespace
}  // namespace tessarin_data::db::privacy_policy
