/*
 * Checks the usage writes against a real database by writing batches and reading the three tables
 * back as text. The fixture's write sends the same rows through both batch functions, so each test
 * can compare the hourly table with its roll-ups. The cases cover adding to stored rows, counts
 * too large for SQLite, batches split over several statements, pruning at the cutoff and empty
 * input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/data_usage.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db {
namespace {
namespace data_usage_write_test {

using data_usage::UsageAggregate;

// 2024-01-01 10:00:00 UTC.
constexpr std::int64_t kHour = 1'704'103'200;

// One event in a fixed hour, transport and category, so rows differ only by the arguments. The
// peer is copied rather than moved because it is read again for the kind: an empty peer makes the
// row "unattributed".
UsageAggregate row(std::string account, std::string operation, std::string peer,
                   std::uint64_t bytes, std::string direction = "incoming") {
  return {.key = {.bucket_start = kHour,
                  .account = std::move(account),
                  .transport = "xmpp",
                  .direction = std::move(direction),
                  .category = "messages",
                  .operation = std::move(operation),
                  .peer_id = peer,
                  .peer_kind = peer.empty() ? "unattributed" : "contact"},
          .bytes = bytes,
          .events = 1};
}

// Gives the tests a way to write all three tables at once and to compare whole result sets with
// lists of strings.
class UsageWriteTest : public test_support::DatabaseTest {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
  // and its own checks run against incomplete tables.
  void write(const std::vector<UsageAggregate>& rows) {
    auto hourly = block(data_usage::upsert_batch(pool(), rows));
    ASSERT_TRUE(hourly.has_value()) << hourly.error().to_string();
    auto rollups = block(data_usage::upsert_category_batch(pool(), rows));
    ASSERT_TRUE(rollups.has_value()) << rollups.error().to_string();
  }
  // The rows of a query as "a|b|c" lines, in the query's order.
  std::vector<std::string> lines(const std::string& sql) {
    auto rows =
        block(pool().run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
          SQLite::Statement query(db, sql);
          std::vector<std::string> out;
          while (query.executeStep()) {
            std::string line;
            for (int i = 0; i < query.getColumnCount(); ++i) {
              // The separator goes between columns, so an empty value stays visible: an empty peer
              // in first place gives a line that begins with "|".
              if (i != 0) line += "|";
              line += query.getColumn(i).getString();
            }
            out.push_back(line);
          }
          return out;
        }));
    // GoogleTest's ASSERT macros need a function returning void, so a failed query throws here,
    // which fails the test.
    if (!rows) throw std::runtime_error(rows.error().to_string());
    return *rows;
  }
};

TEST_F(UsageWriteTest, BatchesAddToTheStoredRowsAndTheirRollups) {
  write({row("me@x", "text_replies", "friend@x", 100), row("me@x", "reactions", "friend@x", 10),
         row("me@x", "text_replies", "", 5),
         row("me@x", "text_replies", "friend@x", 7, "outgoing")});
  // The second batch of the hour adds to the rows of the first.
  write({row("me@x", "text_replies", "friend@x", 1)});

  // Only the incoming text_replies row of friend@x has the same eight key values in both batches:
  // 100 + 1 bytes in 2 events. The outgoing row differs in direction alone and stays separate.
  EXPECT_EQ(lines("SELECT operation, peer_id, peer_kind, direction, bytes, events FROM"
                  " data_usage_hourly ORDER BY operation, peer_id, direction"),
            (std::vector<std::string>{"reactions|friend@x|contact|incoming|10|1",
                                      "text_replies||unattributed|incoming|5|1",
                                      "text_replies|friend@x|contact|incoming|101|2",
                                      "text_replies|friend@x|contact|outgoing|7|1"}));
  // Incoming bytes are 100 + 10 + 5 from the first batch, summed in memory, and 1 from the second,
  // added by the conflict clause: 116 in 4 events.
  EXPECT_EQ(
      lines("SELECT account, bucket_start, transport, direction, category, bytes, events"
            " FROM data_usage_category ORDER BY direction"),
      (std::vector<std::string>{"me@x|" + std::to_string(kHour) + "|xmpp|incoming|messages|116|4",
                                "me@x|" + std::to_string(kHour) + "|xmpp|outgoing|messages|7|1"}));
  // The 5 bytes without a peer keep a row of their own under the empty peer_id, leaving 100 + 10 +
  // 1 = 111 bytes in 3 events for friend@x.
  EXPECT_EQ(
      lines("SELECT peer_id, peer_kind, direction, bytes, events FROM data_usage_peer"
            " ORDER BY peer_id, direction"),
      (std::vector<std::string>{"|unattributed|incoming|5|1", "friend@x|contact|incoming|111|3",
                                "friend@x|contact|outgoing|7|1"}));
}

TEST_F(UsageWriteTest, CountsBeyondTheSignedRangeAreStoredAsTheLargest) {
  // The largest unsigned value passes through add_up unchanged for the roll-ups, so in both tables
  // the cap comes from binding.
  write({row("me@x", "avatars", "", std::numeric_limits<std::uint64_t>::max())});
  const std::string largest = std::to_string(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(query_text("SELECT bytes FROM data_usage_hourly"), largest);
  EXPECT_EQ(query_text("SELECT bytes FROM data_usage_category"), largest);
}

// A batch that needs more bound values than one statement takes is written in several
// statements, not refused as a whole. Debian raises SQLite's limit far above the usual 32766, so
// the connections here take 100 values (10 hourly rows, 14 roll-up rows).
TEST_F(UsageWriteTest, ABatchBeyondTheBoundValueLimitIsWrittenInChunks) {
  pool();  // creates and migrates the file
  const auto file = connection::database_path(data_dir());
  auto limited = block(
      Pool::open(PoolOptions{.name = "limited",
                             .open_connection = [file]() -> base::Result<SQLite::Database> {
                               // The limit belongs to a connection, not to the file, so it is set
                               // where the pool opens one. A failed opening has no handle to set
                               // it on and is returned as it is.
                               auto db = connection::open(file, connection::Role::Write);
                               if (db)
                                 sqlite3_limit(db->getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, 100);
                               return db;
                             },
                             .max_connections = 1}));
  ASSERT_TRUE(limited.has_value()) << limited.error().to_string();

  std::vector<UsageAggregate> rows;
  // Each row has its own account, so none merge in the roll-ups and all three tables get 45 rows.
  // The hourly table takes chunks of 10, 10, 10, 10 and 5 rows, each roll-up 14, 14, 14 and 3.
  for (int i = 0; i < 45; ++i)
    rows.push_back(row("a" + std::to_string(i) + "@x", "edits", "p@x", 2));
  auto hourly = block(data_usage::upsert_batch(*limited, rows));
  ASSERT_TRUE(hourly.has_value()) << hourly.error().to_string();
  auto rollups = block(data_usage::upsert_category_batch(*limited, rows));
  ASSERT_TRUE(rollups.has_value()) << rollups.error().to_string();
  block(limited->close());

  // Count and sum are both needed: a lost chunk lowers the count, while a chunk written twice
  // would leave 45 rows and show only as more than 90 bytes.
  for (const char* table : {"data_usage_hourly", "data_usage_category", "data_usage_peer"}) {
    EXPECT_EQ(query_text(std::string("SELECT COUNT(*) || '/' || SUM(bytes) FROM ") + table),
              "45/90")
        << table;
  }
}

TEST_F(UsageWriteTest, PruningKeepsTheBucketAtTheCutoffAndDeletesOlderOnesOfEveryAccount) {
  // The older bucket starts one second before the cutoff, the closest value that must still go.
  // Starts need not lie on a full hour, since the writes store them as given.
  for (std::int64_t start : {kHour - 1, kHour}) {
    for (const char* account : {"me@x", "other@x"}) {
      UsageAggregate old = row(account, "text_replies", "p@x", 1);
      old.key.bucket_start = start;
      write({old});
    }
  }
  // The cutoff equals the newer bucket's start, so a comparison with `<=` would empty the tables
  // and fail the checks below.
  ASSERT_TRUE(block(data_usage::prune_before(pool(), kHour)).has_value());
  for (const char* table : {"data_usage_hourly", "data_usage_category", "data_usage_peer"}) {
    // One row per account is left, so ordering by account alone fixes the order of the lines.
    EXPECT_EQ(
        lines(std::string("SELECT account, bucket_start FROM ") + table + " ORDER BY account"),
        (std::vector<std::string>{"me@x|" + std::to_string(kHour),
                                  "other@x|" + std::to_string(kHour)}))
        << table;
  }
}

TEST_F(UsageWriteTest, AnEmptyBatchWritesNothing) {
  // Both batch functions must report success for no rows, since write asserts on each result.
  write({});
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM data_usage_hourly"), "0");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM data_usage_peer"), "0");
}

}  // namespace data_usage_write_test
}  // namespace
}  // namespace tessarin_data::db
