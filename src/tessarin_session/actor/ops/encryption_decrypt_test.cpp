/*
 * Tests two time rules of the decrypt path: how often a sender's device list may be fetched again,
 * and when a newer opt-out replaces the stored one. The first test passes its own clock values and
 * touches no database, while the second writes through the shared test database and reads the row
 * back as text.
 */
#include "tessarin_session/actor/ops/encryption_decrypt.hpp"

#include <gtest/gtest.h>

#include "tessarin_session/actor/database_test_support.hpp"

namespace tessarin_session::actor::ops::encryption {
namespace {
namespace encryption_decrypt_test {

using test_support::exec;

TEST(DevicelistRefetchClaim, OncePerFiveMinutesPerAccountVersionAndSender) {
  struct ClaimStep {
    std::string sender;
    bool omemo2;
    std::int64_t now;
    bool granted;
  };
  // The steps share one remembered state, so their order matters. The refusal at 1299 does not
  // restart the wait, or 1300 would be refused too.
  const ClaimStep steps[] = {
      {"a@x", true, 1000, true},   // first claim
      {"a@x", true, 1299, false},  // 299 s later
      {"a@x", false, 1299, true},  // the other version has its own entry
      {"b@x", true, 1299, true},   // and so has another sender
      {"a@x", true, 1300, true},   // 300 s after the first
      {"a@x", true, 1200, false},  // a clock set back
      {"a@x", true, 1600, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(claim_devicelist_refetch("claims@x", step.omemo2, step.sender, step.now),
              step.granted)
        << step.sender << " " << step.omemo2 << " " << step.now;
  }
}

TEST(OptOutRecord, ANewerOptOutReplacesAConfirmedOneAnOlderChangesNothing) {
  // The database is shared, so a row left by another test could decide the first record.
  exec("DELETE FROM omemo2_opt_out");
  const auto record = [](std::int64_t at, std::string reason) {
    OptOutRequest request{"me@x", "c@x", at, std::move(reason)};
    auto written = rt::test_support::block_on(test_support::database_loop().executor(),
                                              request.record(test_support::database()));
    EXPECT_TRUE(written) << written.error().to_string();
    return written && *written;
  };
  const auto row = [] {
    return test_support::query_texts(
        "SELECT reason || ':' || received_at || ':' || IFNULL(confirmed_at, '-') FROM"
        " omemo2_opt_out WHERE account = 'me@x' AND contact_jid = 'c@x'");
  };
  EXPECT_TRUE(record(100, "first"));
  EXPECT_FALSE(record(100, "same time"));
  exec("UPDATE omemo2_opt_out SET confirmed_at = 200");
  // 150 is newer than the stored 100 but not than the confirmation at 200, which is the one that
  // counts now.
  EXPECT_FALSE(record(150, "before the confirmation"));
  EXPECT_EQ(row(), "first:100:200");
  EXPECT_TRUE(record(250, "again"));
  // The replacement is unconfirmed again, shown as "-", so the old confirmation does not carry
  // over.
  EXPECT_EQ(row(), "again:250:-");
}

}  // namespace encryption_decrypt_test
}  // namespace
}  // namespace tessarin_session::actor::ops::encryption
