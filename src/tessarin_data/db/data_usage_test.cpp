/*
 * Exercises the reading side of the usage screens: the data_usage loaders, the diagnostics loaders
 * that share their bucket rules, and window_start, which picks how far back they look. Rows are
 * inserted with plain SQL through the fixture's helpers, so the expected sums depend on the
 * loaders alone and not on the code that normally writes the tables. Times are built from kDay, a
 * UTC midnight, which makes the expected bucket starts easy to work out by hand. The final test
 * checks that clear_account touches one account only.
 */
#include "tessarin_data/db/data_usage.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tessarin_data/db/diagnostics.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db {
namespace {
namespace data_usage_test {

// 2024-01-01 00:00:00 UTC.
constexpr std::int64_t kDay = 1'704'067'200;

// Each helper inserts one row and fixes whatever its tests do not vary. Values are pasted into the
// SQL text, so arguments must not contain quotes, except for reason_sql.
class UsageTest : public test_support::DatabaseTest {
 protected:
  // reason_sql is a piece of SQL, not a value: a text reason brings its own quotes, as in
  // "'timeout'", and the default stores NULL.
  void event(const std::string& account, std::int64_t at, const std::string& category,
             const std::string& reason_sql = "NULL") {
    exec("INSERT INTO diagnostic_events (account, occurred_at, category, event, reason) VALUES ('" +
         account + "', " + std::to_string(at) + ", '" + category + "', 'drop', " + reason_sql +
         ")");
  }
  // The INSERT names no columns, so the values must follow the table's column order. Every row
  // counts one event, which makes an events total the number of rows added up.
  void category(std::int64_t bucket, const std::string& transport, std::int64_t bytes) {
    exec("INSERT INTO data_usage_category VALUES ('me@x', " + std::to_string(bucket) + ", '" +
         transport + "', 'in', 'chat', " + std::to_string(bytes) + ", 1)");
  }
  // Hour, direction, category and operation are fixed, so the loaders find these rows only when
  // asked for "chat" and "message".
  void hourly(const std::string& peer, const std::string& kind, std::int64_t bytes) {
    exec(
        "INSERT INTO data_usage_hourly (account, bucket_start, transport, direction, category,"
        " operation, peer_id, peer_kind, bytes, events) VALUES ('me@x', " +
        std::to_string(kDay) + ", 'wifi', 'in', 'chat', 'message', '" + peer + "', '" + kind +
        "', " + std::to_string(bytes) + ", 1)");
  }
  // Bytes stay at 10 while events vary, because the top list is ranked by events.
  void peer(const std::string& peer, const std::string& kind, std::int64_t events) {
    exec("INSERT INTO data_usage_peer VALUES ('me@x', " + std::to_string(kDay) + ", '" + peer +
         "', '" + kind + "', 'in', 10, " + std::to_string(events) + ")");
  }
};

TEST_F(UsageTest, RecentEventsAreTheNewestOfTheAccountSinceTheTime) {
  for (int i = 0; i < 5; ++i) event("me@x", kDay + i, "reconnect");
  event("me@x", kDay - 1, "reconnect");
  event("other@x", kDay + 10, "reconnect");
  // Seven rows are stored, but only the two newest of this account's five from kDay on fit the
  // limit, at kDay + 4 and kDay + 3.
  auto rows = block(diagnostics::load_recent_since(pool(), "me@x", kDay, 2)).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].occurred_at, kDay + 4);
  EXPECT_EQ(rows[1].occurred_at, kDay + 3);
  EXPECT_EQ(rows[0].reason, std::nullopt);
  // A negative limit means no limit to SQLite. The result is 5, not 7, because the row before kDay
  // and the other account's row are still filtered out.
  EXPECT_EQ(block(diagnostics::load_recent_since(pool(), "me@x", kDay, -1)).value().size(), 5u);
}

TEST_F(UsageTest, SummaryKeepsANullReasonApart) {
  event("me@x", kDay, "reconnect", "'timeout'");
  event("me@x", kDay, "reconnect", "'timeout'");
  // GROUP BY puts NULL reasons in a group of their own, so this event must not be added to the two
  // timeouts.
  event("me@x", kDay, "reconnect");
  auto rows = block(diagnostics::load_summary_since(pool(), "me@x", kDay)).value();
  EXPECT_EQ(rows,
            (std::vector<diagnostics::DiagnosticSummaryRow>{
                {"reconnect", "drop", "timeout", 2}, {"reconnect", "drop", std::nullopt, 1}}));
}

TEST_F(UsageTest, ReconnectCountsFallIntoAlignedBuckets) {
  // An offset of 1800 makes hour buckets begin at half past. 10:40 and 11:20 then both lie in the
  // bucket from 10:30 to 11:30, though they are in different clock hours; the login event is not
  // counted.
  const std::int64_t ten_forty = kDay + 10 * 3600 + 40 * 60;
  event("me@x", ten_forty, "reconnect");
  event("me@x", ten_forty + 40 * 60, "reconnect");  // 11:20
  event("me@x", ten_forty, "login");
  auto hours =
      block(diagnostics::load_reconnect_counts_since(pool(), "me@x", kDay, 1800, Bucket::Hour));
  EXPECT_EQ(hours.value(), (std::vector<diagnostics::DayCountRow>{{kDay + 10 * 3600 + 1800, 2}}));
  auto days = block(diagnostics::load_reconnect_counts_since(pool(), "me@x", kDay, 0, Bucket::Day));
  EXPECT_EQ(days.value(), (std::vector<diagnostics::DayCountRow>{{kDay, 2}}));
}

TEST_F(UsageTest, UsageAddsUpTransportsPerBucket) {
  category(kDay + 3600, "wifi", 100);
  category(kDay + 3600, "mobile", 50);
  category(kDay + 7200, "wifi", 1);
  auto per_hour =
      block(data_usage::load_usage_since(pool(), "me@x", kDay, Bucket::Hour, 0)).value();
  EXPECT_EQ(per_hour, (std::vector<data_usage::UsageRow>{{kDay + 3600, "in", "chat", 150, 2},
                                                         {kDay + 7200, "in", "chat", 1, 1}}));
  // The day total joins all three rows: 100 + 50 + 1 = 151 bytes and 3 events.
  auto per_day = block(data_usage::load_usage_since(pool(), "me@x", kDay, Bucket::Day, 0)).value();
  EXPECT_EQ(per_day, (std::vector<data_usage::UsageRow>{{kDay, "in", "chat", 151, 3}}));

  auto hours = block(data_usage::load_hour_of_day_since(pool(), "me@x", kDay, 0)).value();
  EXPECT_EQ(hours, (std::vector<data_usage::HourBucketRow>{{1, 150, 2}, {2, 1, 1}}));
}

TEST_F(UsageTest, PeersAreNamedByTheirChatsAndTheTopListLeavesOutTheUnattributed) {
  // The group has both a name and a title, so the title must win. The friend has an empty name and
  // no title, so only the address is left to show.
  exec(
      "INSERT INTO chats (account, id, is_group, name, room_title) VALUES"
      " ('me@x', 'room@muc.x', 1, 'Room', 'Room Title'), ('me@x', 'friend@x', 0, '', NULL)");
  // The room's traffic is stored under the kind "contact"; the loader must report "room" because
  // the chat is marked as a group.
  hourly("room@muc.x", "contact", 300);
  hourly("friend@x", "contact", 200);
  hourly("", "unattributed", 100);
  auto peers = block(data_usage::load_peers_since(pool(), "me@x", kDay, "chat", "message")).value();
  EXPECT_EQ(peers, (std::vector<data_usage::UsagePeerRow>{
                       {"room@muc.x", "room", "Room Title", "in", 300, 1},
                       {"friend@x", "contact", "friend@x", "in", 200, 1},
                       {"", "unattributed", "", "in", 100, 1}}));
  auto operations = block(data_usage::load_operations_since(pool(), "me@x", kDay, "chat")).value();
  EXPECT_EQ(operations, (std::vector<data_usage::UsageOperationRow>{{"message", "in", 600, 3}}));

  // The two rows with 50 events would lead the list, but one has an empty address and the other is
  // unattributed. Among the rest friend@x wins with 9 events against 5, and the limit of 1 cuts
  // off the room.
  peer("room@muc.x", "contact", 5);
  peer("friend@x", "contact", 9);
  peer("", "contact", 50);
  peer("gw@x", "unattributed", 50);
  auto top = block(data_usage::load_top_peers_since(pool(), "me@x", kDay, 1)).value();
  EXPECT_EQ(top,
            (std::vector<data_usage::UsageTopPeerRow>{{"friend@x", "contact", "friend@x", 10, 9}}));
}

// The number of days is held between 1 and 90: 0 and -5 count as 1, and 1000 as 90, which is
// 7776000 seconds. The last two cases sit at the bottom of the integer range: kMin + 86399 less a
// day would fall one below the minimum and must stop at kMin, while kMin + 86400 reaches it
// exactly.
TEST(UsageWindowTest, ReadsOneToNinetyDaysBackFromNow) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t now;
    std::int32_t days;
    std::int64_t start;
  } cases[] = {
      {kDay, 0, kDay - 86'400},     {kDay, -5, kDay - 86'400},    {kDay, 1, kDay - 86'400},
      {kDay, 7, kDay - 7 * 86'400}, {kDay, 90, kDay - 7'776'000}, {kDay, 1000, kDay - 7'776'000},
      {kMin + 86'399, 1, kMin},     {kMin + 86'400, 1, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_start(c.now, c.days), c.start) << c.now << " " << c.days;
  }
}

TEST_F(UsageTest, LocalDaysAndHoursFollowTheOffsetEastOfGreenwich) {
  // Two hours east of UTC: 22:00 UTC is midnight of the next local day, 21:00 UTC still 23:00
  // of the day before.
  category(kDay + 21 * 3600, "wifi", 5);
  category(kDay + 22 * 3600, "wifi", 7);
  // The time limit is compared with the stored hour, not with the start of the day bucket. A row
  // at 21:00 UTC therefore passes the limit of kDay, yet is reported under a local day that began
  // two hours earlier, at kDay - 7200.
  auto days = block(data_usage::load_usage_since(pool(), "me@x", kDay, Bucket::Day, -7200));
  EXPECT_EQ(days.value(),
            (std::vector<data_usage::UsageRow>{{kDay - 7200, "in", "chat", 5, 1},
                                               {kDay + 22 * 3600, "in", "chat", 7, 1}}));
  auto hours = block(data_usage::load_hour_of_day_since(pool(), "me@x", kDay, -7200));
  // 21:00 UTC becomes hour 23, and 22:00 becomes 24 % 24 = 0, so the later row comes first when
  // sorted by hour.
  EXPECT_EQ(hours.value(), (std::vector<data_usage::HourBucketRow>{{0, 7, 1}, {23, 5, 1}}));
}

TEST_F(UsageTest, ABucketStartingBeforeTheWindowIsLeftOutAndANegativeSumReadsAsZero) {
  category(kDay - 1800, "wifi", 100);
  category(kDay + 3600, "wifi", -40);
  // The window opens at kDay - 900, inside the hour that begins at kDay - 1800. That bucket is
  // dropped whole, not counted in part. The sum of -40 comes back as 0 because the row's byte
  // count is unsigned.
  auto rows = block(data_usage::load_usage_since(pool(), "me@x", kDay - 900, Bucket::Hour, 0));
  EXPECT_EQ(rows.value(), (std::vector<data_usage::UsageRow>{{kDay + 3600, "in", "chat", 0, 1}}));
}

TEST_F(UsageTest, ClearingAnAccountLeavesTheOthers) {
  category(kDay, "wifi", 1);
  hourly("friend@x", "contact", 1);
  peer("friend@x", "contact", 1);
  // This row must survive, which shows that the deletion goes by account.
  exec("INSERT INTO data_usage_peer VALUES ('other@x', 0, 'p@x', 'contact', 'in', 1, 1)");
  ASSERT_TRUE(block(data_usage::clear_account(pool(), "me@x")));
  // Packs the check of all three tables into one text: the rows left in the hourly and category
  // tables, a slash, then the accounts still in the peer table.
  EXPECT_EQ(query_text("SELECT ((SELECT COUNT(*) FROM data_usage_hourly) +"
                       " (SELECT COUNT(*) FROM data_usage_category)) ||"
                       " '/' || (SELECT group_concat(account) FROM data_usage_peer)"),
            "0/other@x");
  // Nothing of the account is left by now, and clearing it again must still succeed.
  EXPECT_TRUE(block(data_usage::clear_account(pool(), "me@x")));
}

}  // namespace data_usage_test
}  // namespace
}  // namespace tessarin_data::db
