// The database close at the end of an exit, in a process of its own: the pools it closes are
// process-wide and never open again. A close before any database use closes nothing; after use
// it leaves an empty write-ahead log.

#include <filesystem>

#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "base/log_capture.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db/connection.hpp"

namespace tessarin_test::session {
namespace {
namespace actor_close_test {

std::filesystem::path database_file() {
  return tessarin_data::db::connection::database_path(tessarin_core::paths::data_dir());
}

std::filesystem::path wal_file() {
  auto path = database_file();
  path += "-wal";
  return path;
}

TEST(ActorCloseDatabase, ClosesNothingBeforeUseAndLeavesAnEmptyLogAfter) {
  base::log::ScopedLogCapture logs;
  {
    SessionHarness session;
    ASSERT_TRUE(acknowledged<messages::CloseDatabase>(session));
    EXPECT_FALSE(std::filesystem::exists(wal_file()));
    EXPECT_FALSE(logs.contains("wal_checkpoint"));
  }
  SessionHarness session;
  exec_sql("CREATE TABLE scratch (v TEXT); INSERT INTO scratch VALUES ('some data')");
  ASSERT_GT(std::filesystem::file_size(wal_file()), 0u);
  const auto database_size = std::filesystem::file_size(database_file());
  ASSERT_TRUE(acknowledged<messages::CloseDatabase>(session));
  // Everything is in the database file; the log is empty (SQLite removes it on the last close).
  EXPECT_TRUE(!std::filesystem::exists(wal_file()) || std::filesystem::file_size(wal_file()) == 0);
  EXPECT_GT(std::filesystem::file_size(database_file()), database_size);
  EXPECT_FALSE(logs.contains("shutdown wal_checkpoint failed"));
}

}  // namespace actor_close_test
}  // namespace
}  // namespace tessarin_test::session
