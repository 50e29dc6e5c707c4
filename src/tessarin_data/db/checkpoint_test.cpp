/*
 * Drives checkpoint_truncate() against three states of the data directory: no database at all, a
 * database whose log is already gone, and one whose log still holds committed rows. The tests that
 * need a database build it with ordinary connections from connection::open, wait for the task with
 * block(), and compare the report with what is then on disk.
 */
#include "tessarin_data/db/checkpoint.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db {
namespace {
namespace checkpoint_test {

using test_support::DatabaseTest;

TEST_F(DatabaseTest, TheFirstStartHasNothingToCheckpointAndCreatesNothing) {
  auto report = block(checkpoint_truncate());
  ASSERT_FALSE(report.has_value());
  // message() gives the outermost context, so the SQL error beneath it does not appear here.
  EXPECT_EQ(report.error().message(), "open sqlite for checkpoint");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

TEST_F(DatabaseTest, WithoutALogTheCheckpointStillRuns) {
  std::filesystem::create_directories(data_dir());
  connection::open(data_dir() / "tessarin.db", connection::Role::Write)
      .value()
      .exec("CREATE TABLE t (x INTEGER)");  // the last connection's close removes the log
  ASSERT_FALSE(std::filesystem::exists(data_dir() / "tessarin.db-wal"));
  auto report = block(checkpoint_truncate());
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(*report, (WalCheckpointReport{.busy = 0, .wal_bytes = 0, .frames = 0}));
}

TEST_F(DatabaseTest, TheLogIsCopiedIntoTheDatabaseAndTruncated) {
  std::filesystem::create_directories(data_dir());
  const auto file = data_dir() / "tessarin.db";
  const auto wal = data_dir() / "tessarin.db-wal";
  // A connection that stays open keeps the log, as a process that did not close cleanly.
  auto writer = connection::open(file, connection::Role::Write).value();
  // With automatic checkpoints off, SQLite does not copy the log back by itself, so the rows are
  // still waiting there when the tested checkpoint runs.
  writer.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x BLOB);");
  for (int i = 0; i < 64; ++i) writer.exec("INSERT INTO t VALUES (randomblob(4096))");
  const auto wal_bytes = std::filesystem::file_size(wal);
  // The log must hold at least the blobs themselves, 64 * 4096 = 262144 bytes, before its page and
  // frame overhead.
  ASSERT_GT(wal_bytes, 64u * 4096u);

  auto report = block(checkpoint_truncate());
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->busy, 0);
  EXPECT_EQ(report->wal_bytes, wal_bytes);
  EXPECT_EQ(report->frames, 0);  // SQLite counts the frames left after the truncation
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);

  // The log is now empty, so a new connection that counts 64 rows can only be reading them from
  // the database file.
  auto reader = connection::open(file, connection::Role::Read).value();
  EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM t").getInt(), 64);
}

}  // namespace checkpoint_test
}  // namespace
}  // namespace tessarin_data::db
