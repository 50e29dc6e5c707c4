/*
 * Checks how the database is opened: what gets created, which failures stop the opening, which are
 * only logged, and what a later try does. Tests that need a damaged database build it with
 * connection::open() and migrator::run(), close it, and let the opening under test find it.
 * open_uncached() and open_read_uncached() can be tried again within one process, whereas open(),
 * open_read() and close() work on process-wide cells, so a single test at the end covers them.
 */
#include "tessarin_data/db.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <algorithm>
#include <fstream>

#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/store_test_support.hpp"
#include "tessarin_data/profiles.hpp"

namespace tessarin_data::db {
namespace {
namespace db_test {

using test_support::DatabaseTest;

// The ledger has one row per applied migration, so an up-to-date database gives MIGRATOR.size().
std::int64_t ledger_rows(SQLite::Database& db) {
  return db.execAndGet("SELECT COUNT(*) FROM schema_migrations").getInt64();
}

// Counts the captured lines that contain the text anywhere. The capture is one instance for the
// process and may hold lines of earlier tests, so callers compare two counts.
std::size_t count_lines(std::string_view text) {
  const auto lines = base::log::LogCapture::instance().lines();
  return std::ranges::count_if(
      lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(DatabaseTest, FreshInstallationCreatesTheDirectoryTheFileAndTheSchema) {
  ASSERT_FALSE(std::filesystem::exists(dir_ / "data"));
  const Pool& write = pool();
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "tessarin.db"));
  EXPECT_EQ(write.size(), 1u);
  auto rows = block(write.run(
      [](SQLite::Database& db) -> base::Result<std::int64_t> { return ledger_rows(db); }));
  EXPECT_EQ(rows.value(), static_cast<std::int64_t>(MIGRATOR.size()));
  // The journal mode is kept in the file, but foreign_keys belongs to a connection and has to be
  // set on each.
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text("PRAGMA foreign_keys"), "1");
}

TEST_F(DatabaseTest, ADataDirectoryThatCannotBeMadeFailsUntilTheCauseIsGone) {
  std::filesystem::create_directories(dir_.path());
  std::ofstream(dir_ / "data") << "a plain file where a directory belongs";
  auto failed = block(open_uncached());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "create data dir");

  // Nothing else changes between the two tries, so the second succeeds only if the failure was not
  // remembered.
  std::filesystem::remove(dir_ / "data");
  auto opened = block(open_uncached());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  block(opened->close());
}

TEST_F(DatabaseTest, ARefusedLedgerFailsTheOpeningAndTheNextOneRunsAgain) {
  std::filesystem::create_directories(data_dir());
  {
    auto db = connection::open(data_dir() / "tessarin.db", connection::Role::Write).value();
    // The run makes the ledger table and records the known migrations, so the added version 96 is
    // the one thing wrong.
    ASSERT_TRUE(migrator::run(db, MIGRATOR).has_value());
    db.exec(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
        " VALUES (96, 'gone', TRUE, x'00', 0)");
  }
  auto failed = block(open_uncached());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "run migrations: migration 96 was previously applied but is missing in the resolved "
            "migrations");

  {
    auto db = connection::open(data_dir() / "tessarin.db", connection::Role::Write).value();
    db.exec("DELETE FROM schema_migrations WHERE version = 96");
  }
  EXPECT_NO_THROW(pool());
}

TEST_F(DatabaseTest, AFailedLegacyImportIsLoggedOnceAndTheOpeningSucceeds) {
  // Called for its effect: the capture has to be there before the opening logs.
  base::log::LogCapture::instance();
  std::filesystem::create_directories(data_dir());
  {
    auto db = connection::open(data_dir() / "tessarin.db", connection::Role::Write).value();
    ASSERT_TRUE(migrator::run(db, MIGRATOR).has_value());
    // The ledger still lists every migration, so the opening does not make this table again and
    // the import fails.
    db.exec("DROP TABLE app_state");
  }
  tessarin_core::test_support::write_text(config_dir() / "account_state.json",
                                          R"({"last_jid":"me@example.org"})");
  const std::string warning = "legacy account_state import failed: ";
  const std::size_t before = count_lines(warning);
  EXPECT_NO_THROW(pool());
  EXPECT_EQ(count_lines(warning), before + 1);
  // Kept for the next opening.
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "account_state.json"));
}

TEST_F(DatabaseTest, TheReadPoolNeverCreatesTheFileIsQueryOnlyAndSeesCommittedRows) {
  auto early = block(open_read_uncached());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "open sqlite read pool");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "tessarin.db"));

  // This is the first opening for writing, and it makes the file that the next read opening needs.
  exec("INSERT INTO app_state (key, value) VALUES ('k', 'committed')");
  auto read = block(open_read_uncached());
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  auto seen = block(read->run([](SQLite::Database& db) -> base::Result<std::string> {
    return db.execAndGet("SELECT value FROM app_state WHERE key = 'k'").getString();
  }));
  EXPECT_EQ(seen.value(), "committed");
  // exec() throws here, and run() hands the exception's text back as a failed Result.
  auto write = block(read->run([](SQLite::Database& db) -> base::Result<void> {
    db.exec("INSERT INTO app_state (key, value) VALUES ('x', 'y')");
    return base::ok();
  }));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "attempt to write a readonly database");
  block(read->close());
}

TEST_F(DatabaseTest, ScratchDatabasesAreMigratedAndSeparate) {
  auto first = block(open_in_memory());
  auto second = block(open_in_memory());
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto insert = [](SQLite::Database& db) -> base::Result<void> {
    db.exec("INSERT INTO app_state (key, value) VALUES ('k', 'v')");
    return base::ok();
  };
  auto count = [](SQLite::Database& db) -> base::Result<std::int64_t> {
    return db.execAndGet("SELECT COUNT(*) FROM app_state").getInt64();
  };
  auto ledger = [](SQLite::Database& db) -> base::Result<std::int64_t> { return ledger_rows(db); };
  EXPECT_EQ(block(first->run(ledger)).value(), static_cast<std::int64_t>(MIGRATOR.size()));
  ASSERT_TRUE(block(first->run(insert)).has_value());
  EXPECT_EQ(block(first->run(count)).value(), 1);
  // If both shared one database, the row inserted through the first would give 1 here.
  EXPECT_EQ(block(second->run(count)).value(), 0);
  block(first->close());
  block(second->close());
}

TEST_F(DatabaseTest, RunningTheMigrationsAgainAppliesNothingAndRepairsTheSame) {
  // No chats row is written here: the one read below is derived from the message. Its body "hi"
  // and one unread message give "hi/1".
  exec(
      "INSERT INTO accounts (jid) VALUES ('me@example.org');"
      "INSERT INTO messages (account, uid, chat_id, body, ts) VALUES"
      " ('me@example.org', 'u1', 'friend@example.org', 'hi', 100);");
  ASSERT_TRUE(block(run_migrations(pool())).has_value());
  const auto once = query_text("SELECT last_message || '/' || unread_count FROM chats");
  ASSERT_TRUE(block(run_migrations(pool())).has_value());
  // A repair that added to the counter instead of working it out anew would give "hi/2" here.
  EXPECT_EQ(query_text("SELECT last_message || '/' || unread_count FROM chats"), once);
  EXPECT_EQ(once, "hi/1");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM schema_migrations"), std::to_string(MIGRATOR.size()));
}

// The only test of the process-wide cells (they are filled once per process) and so of the
// helpers that use them.
TEST_F(DatabaseTest, TheProcessWidePoolsOpenOnceAndStayClosedAfterClose) {
  // Closing before any opening creates nothing and does not keep the cells from being filled
  // below.
  block(close());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));

  auto first = rt::spawn(loop_.executor(), open());
  auto second = rt::spawn(loop_.executor(), open());
  auto a = block(first.join());
  auto b = block(second.join());
  // Three layers are unwrapped: a is the outcome of the joined task, *a the Result of the opening,
  // **a the pool.
  ASSERT_TRUE(a && b && a->has_value() && b->has_value());
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(POOL.get(), **a);
  EXPECT_EQ(block(open()).value(), **a);

  // The sign-in helpers work on this pool.
  EXPECT_EQ(block(profiles::read_last_jid()).value(), "");
  ASSERT_TRUE(block(app_state::set_active_account(**a, "me@example.org")).has_value());
  EXPECT_EQ(block(profiles::read_last_jid()).value(), "me@example.org");
  // The flag alone hides the account that was made active above.
  ASSERT_TRUE(block(app_state::set(**a, "explicit_logout", "1")).has_value());
  EXPECT_EQ(block(profiles::read_last_jid()).value(), "");
  ASSERT_TRUE(block(profiles::mark_explicit_logout()).has_value());
  EXPECT_EQ(block(app_state::get(**a, "active_account")).value(), "");

  auto read = block(open_read());
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_NE(*read, **a);
  EXPECT_EQ(block(open_read()).value(), *read);

  // One close() covers both pools, and the handle obtained earlier shows it too.
  block(close());
  EXPECT_TRUE(read->is_closed());
  // An opening after close() still succeeds but hands out the closed pool; the refusal comes when
  // it is used.
  auto after = block(open());
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->is_closed());
  auto refused =
      block(after->run([](SQLite::Database&) -> base::Result<void> { return base::ok(); }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kPoolClosed);
}

}  // namespace db_test
}  // namespace
}  // namespace tessarin_data::db
