#include "tessarin_data/db/connection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tessarin_data/db/migrator.hpp"
#include "tessarin_data/db/test_support.hpp"

namespace tessarin_data::db::connection {
namespace {
namespace connection_test {

using test_support::TempDir;

std::string pragma(SQLite::Database& db, const std::string& name) {
  return db.execAndGet("PRAGMA " + name).getString();
}

TEST(ConnectionTest, WriteConnectionCreatesTheFileWithItsSettings) {
  TempDir dir;
  const auto file = database_path(dir.path());
  auto db = open(file, Role::Write);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();

  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(file.filename(), "tessarin.db");
  EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
  EXPECT_EQ(pragma(*db, "foreign_keys"), "1");
  EXPECT_EQ(pragma(*db, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma(*db, "busy_timeout"), "10000");
  EXPECT_EQ(pragma(*db, "query_only"), "0");
}

TEST(ConnectionTest, ReadConnectionIsQueryOnlyAndSeesCommittedWrites) {
  TempDir dir;
  const auto file = database_path(dir.path());
  auto writer = open(file, Role::Write);
  ASSERT_TRUE(writer.has_value());
  writer->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (42);");

  auto reader = open(file, Role::Read);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(pragma(*reader, "journal_mode"), "wal");
  EXPECT_EQ(pragma(*reader, "foreign_keys"), "1");
  EXPECT_EQ(pragma(*reader, "synchronous"), "1");
  EXPECT_EQ(pragma(*reader, "busy_timeout"), "10000");
  EXPECT_EQ(pragma(*reader, "query_only"), "1");
  // A negative cache_size counts KiB instead of pages, so this is 16 MiB; mmap_size is in bytes,
  // here 256 MiB.
  EXPECT_EQ(pragma(*reader, "cache_size"), "-16384");
  EXPECT_EQ(pragma(*reader, "mmap_size"), "268435456");

  EXPECT_EQ(reader->execAndGet("SELECT x FROM t").getInt(), 42);
  EXPECT_THROW(reader->exec("INSERT INTO t VALUES (1)"), SQLite::Exception);
}

TEST(ConnectionTest, PragmasRunInTheirFixedOrder) {
  const auto names = [](Role role) {
    std::vector<std::string_view> out;
    for (const Pragma& p : pragmas(role)) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(Role::Write),
            (std::vector<std::string_view>{"journal_mode", "foreign_keys", "synchronous"}));
  EXPECT_EQ(names(Role::Checkpoint), names(Role::Write));
  EXPECT_EQ(names(Role::Read),
            (std::vector<std::string_view>{"journal_mode", "foreign_keys", "synchronous",
                                           "query_only", "cache_size", "mmap_size"}));
}

TEST(ConnectionTest, ReadConnectionNeverCreatesTheFile) {
  TempDir dir;
  const auto file = database_path(dir.path());
  const auto db = open(file, Role::Read);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "open sqlite read pool");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ConnectionTest, UnreadableFileFailsTheWriteOpen) {
  TempDir dir;
  std::ofstream(database_path(dir.path())) << "this is not a database, but long enough to be read";
  const auto db = open(database_path(dir.path()), Role::Write);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "open sqlite db");
}

TEST(ConnectionTest, CheckpointConnectionHasTheWriteSettingsButNeverCreatesTheFile) {
  TempDir dir;
  const auto file = database_path(dir.path());
  const auto missing = open(file, Role::Checkpoint);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open sqlite for checkpoint");
  EXPECT_FALSE(std::filesystem::exists(file));

  // The temporary Write connection closes at the end of this statement, but the file it created
  // stays for the Checkpoint open below.
  ASSERT_TRUE(open(file, Role::Write).has_value());
  auto db = open(file, Role::Checkpoint);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
  EXPECT_EQ(pragma(*db, "query_only"), "0");
  EXPECT_EQ(pragma(*db, "busy_timeout"), "10000");
}

TEST(ConnectionTest, MemoryDatabasesAreSharedPerUriAndSeparateAcrossUris) {
  const std::string first_uri = new_memory_uri();
  const std::string second_uri = new_memory_uri();
  ASSERT_NE(first_uri, second_uri);

  auto first = open_memory(first_uri);
  // A shared in-memory database lasts only as long as some connection to it is open, so all three
  // handles are kept until the end of the test.
  auto first_again = open_memory(first_uri);
  auto second = open_memory(second_uri);
  ASSERT_TRUE(first && first_again && second);
  EXPECT_EQ(pragma(*first, "foreign_keys"), "1");

  first->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);");
  EXPECT_EQ(first_again->execAndGet("SELECT x FROM t").getInt(), 7);
  EXPECT_FALSE(second->tableExists("t"));
}

}  // namespace connection_test
}  // namespace
}  // namespace tessarin_data::db::connection
