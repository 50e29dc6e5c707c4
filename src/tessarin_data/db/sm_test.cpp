/*
 * Runs the store against a test database and checks both the row left behind and the lines logged.
 * The cases cover a plain round trip, repeated writes within one session, a change of session and
 * a damaged column. Most build their rows from one helper and alter single fields, so whole rows
 * can be compared.
 */
#include "tessarin_data/db/sm.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "rt/test_support.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::sm {
namespace {
namespace sm_test {

class SmStoreTest : public test_support::DatabaseTest {
 protected:
  std::optional<SmRow> load_row(std::string account = "me@example.org") {
    auto row = block(load(pool(), std::move(account)));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(row) << row.error().to_string();
    return row ? *row : std::nullopt;
  }

  void store(SmRow row) {
    auto stored = block(store_no_regress(pool(), std::move(row)));
    // A failed ASSERT leaves this helper but not the test that called it, which carries on after
    // the failure is recorded.
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  void clear_row() { ASSERT_TRUE(block(clear(pool(), "me@example.org"))); }

  // The log lines of the store written since the test began.
  std::vector<std::string> store_log() const {
    std::vector<std::string> lines;
    const auto all = log_.lines();
    // The capture is one shared instance that may already hold lines of earlier tests, so reading
    // starts at the count noted when the fixture was built.
    for (std::size_t i = log_start_; i < all.size(); ++i) {
      if (all[i].find(kLogTarget) != std::string::npos) lines.push_back(all[i]);
    }
    return lines;
  }

  base::log::LogCapture& log_ = base::log::LogCapture::instance();
  // Must stay declared after log_, since members are initialised in declaration order and this one
  // reads from it.
  std::size_t log_start_ = log_.lines().size();
};

SmRow row(std::string previd, std::uint32_t inbound_h, std::int64_t saved_at = 1000) {
  // Leaves muc_count at its default of 0. The outbound count of 7 is the value the tests below
  // choose their larger and smaller counts around.
  return SmRow{.account = "me@example.org",
               .state = {.previd = std::move(previd),
                         .inbound_h = inbound_h,
                         .outbound_h = 7,
                         .location = "[::1]:5222",
                         .max_resume_secs = 300,
                         .saved_at = saved_at}};
}

TEST_F(SmStoreTest, StoresLoadsAndClearsTheAccountsRow) {
  EXPECT_EQ(load_row(), std::nullopt);
  SmRow first = row("A", 12);
  // Empties both optional fields to check that missing values come back missing.
  first.state.location.reset();
  first.state.max_resume_secs.reset();
  store(first);
  EXPECT_EQ(load_row(), first);
  EXPECT_EQ(load_row("other@example.org"), std::nullopt);

  clear_row();
  EXPECT_EQ(load_row(), std::nullopt);
}

TEST_F(SmStoreTest, SameSessionNeverLosesInboundAcknowledgements) {
  store(row("A", 12));

  // A lower h is refused and leaves every column as it was.
  SmRow lower = row("A", 10, 2000);
  // Since 99 is more than the stored 7, it would show up in the row if any part of the refused
  // write went through.
  lower.state.outbound_h = 99;
  store(lower);
  EXPECT_EQ(load_row(), row("A", 12));
  ASSERT_EQ(store_log().size(), 1u);
  EXPECT_NE(store_log()[0].find("SM store refused: h would regress for account me@example.org "
                                "previd A (existing h=12, new h=10)"),
            std::string::npos);
  EXPECT_NE(store_log()[0].find("INFO"), std::string::npos);

  // The same h refreshes the time, the location and the resumption limit, and keeps the
  // larger outbound count, without a log line.
  SmRow same = row("A", 12, 3000);
  // Being below the stored 7, this must lose to it, while the other changed fields must be taken
  // over.
  same.state.outbound_h = 3;
  same.state.location = "other.example:5222";
  same.state.max_resume_secs = 600;
  store(same);
  SmRow refreshed = same;
  refreshed.state.outbound_h = 7;
  EXPECT_EQ(load_row(), refreshed);
  // Still the one line from the refusal above.
  EXPECT_EQ(store_log().size(), 1u);

  // A higher h writes every column.
  SmRow higher = row("A", 13, 4000);
  // Larger than the stored 7, so the kept maximum is the new value and the whole row can be
  // compared with what was written.
  higher.state.outbound_h = 20;
  higher.state.location.reset();
  higher.state.max_resume_secs.reset();
  store(higher);
  EXPECT_EQ(load_row(), higher);
}

TEST_F(SmStoreTest, FreshBindReplacesTheSessionAndWarnsOnALargeDrop) {
  struct Case {
    std::uint32_t stored_h;
    bool warns;
  };
  // The new count is 5, so the warning starts above 5 + 1000: 2000 is past it and 1005 lies
  // exactly on the limit.
  for (const Case c : {Case{2000, true}, Case{1005, false}}) {
    store(row("A", c.stored_h));
    // Counted after the first store, as lines from the previous round are still in the log.
    const std::size_t before = store_log().size();
    SmRow fresh = row("B", 5, 2000);
    // Lower than the stored 7 on purpose: with another previd the larger count must not be carried
    // over.
    fresh.state.outbound_h = 1;
    store(fresh);
    EXPECT_EQ(load_row(), fresh) << c.stored_h;
    const auto lines = store_log();
    ASSERT_EQ(lines.size(), before + (c.warns ? 1 : 0)) << c.stored_h;
    if (c.warns) {
      EXPECT_NE(lines.back().find("SM fresh bind resets h for account me@example.org: 2000 "
                                  "(previd A) -> 5 (previd B)"),
                std::string::npos);
    }
    // Lets the next case start without a row, so its first store is a plain insert.
    clear_row();
  }
}

TEST_F(SmStoreTest, TextInACounterColumnIsABrokenDatabase) {
  // The word cannot be converted to a number, so SQLite keeps it as text whatever the column's
  // declared type.
  exec(
      "INSERT INTO sm_state (account, previd, inbound_h, saved_at) "
      "VALUES ('me@example.org', 'A', 'twelve', 0)");
  // The exception has to come out through the pool and block, and not be turned into an error
  // result.
  EXPECT_THROW((void)block(load(pool(), "me@example.org")), std::logic_error);
}

}  // namespace sm_test
}  // namespace
}  // namespace tessarin_data::db::sm
