// Two processes on one database file, as the application and the push helper program share it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db {
namespace {
namespace multi_process_test {

constexpr int kWritesEach = 150;

// One read-modify-write of the shared counter, as a process that takes the write lock first.
base::Result<void> increment(SQLite::Database& db, const std::string& writer) {
  return immediate(db, [&](SQLite::Database& tx) -> base::Result<void> {
    const std::int64_t seen = tx.execAndGet("SELECT n FROM counter").getInt64() + 1;
    sql::execute(tx, "UPDATE counter SET n = ?1", seen);
    sql::execute(tx, "INSERT INTO seen (writer, n) VALUES (?1, ?2)", writer, seen);
    return base::ok();
  });
}

// Runs `child` in a forked process, which exits with 0 when it returns true. SQLite connections
// must not cross a fork: the parent has none open while it forks, and the child opens its own.
template <class F>
pid_t fork_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = child() ? 0 : 1;
    } catch (...) {
    }
    _exit(status);
  }
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MultiProcessTest : public test_support::DatabaseTest {
 protected:
  std::filesystem::path file() const { return data_dir() / "tessarin.db"; }

  // Makes the database, then closes every connection of this process.
  void prepare(const std::string& sql) {
    exec(sql);
    block(pool().close());
  }
  Pool reopen() {
    auto reopened = block(open_uncached());
    if (!reopened) throw std::runtime_error(reopened.error().to_string());
    return *reopened;
  }
};

TEST_F(MultiProcessTest, TwoProcessesWritingUnderImmediateTransactionsLoseNoWrite) {
  prepare(
      "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"
      "CREATE TABLE seen (writer TEXT NOT NULL, n INTEGER NOT NULL);");
  const pid_t child = fork_child([this] {
    auto db = connection::open(file(), connection::Role::Write);
    if (!db) return false;
    for (int i = 0; i < kWritesEach; ++i) {
      if (!increment(*db, "child")) return false;
    }
    return true;
  });
  ASSERT_GT(child, 0);

  // Two tasks of this process write at the same time as the child, through a pool.
  const Pool writes = reopen();
  auto writer = [&writes]() -> rt::Task<base::Result<void>> {
    for (int i = 0; i < kWritesEach / 2; ++i) {
      auto done = co_await writes.run(
          [](SQLite::Database& db) -> base::Result<void> { return increment(db, "parent"); });
      if (!done) co_return done;
    }
    co_return base::ok();
  };
  auto first = rt::spawn(loop_.executor(), writer());
  auto second = rt::spawn(loop_.executor(), writer());
  EXPECT_TRUE(block(first.join()).value().has_value());
  EXPECT_TRUE(block(second.join()).value().has_value());
  ASSERT_EQ(wait_exit_code(child), 0);

  auto counts = block(writes.run([](SQLite::Database& db) -> base::Result<std::string> {
    return db
        .execAndGet(
            "SELECT (SELECT n FROM counter) || '/' || COUNT(DISTINCT n) || '/' || MAX(n)"
            " || '/' || SUM(writer = 'child') FROM seen")
        .getString();
  }));
  const std::string total = std::to_string(2 * kWritesEach);
  EXPECT_EQ(counts.value(), total + "/" + total + "/" + total + "/" + std::to_string(kWritesEach));
  block(writes.close());
}

TEST_F(MultiProcessTest, AProcessKilledMidTransactionLeavesEveryCommitAndNoLock) {
  prepare("SELECT 1");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork_child([&] {
    ::close(ready[0]);
    auto db = connection::open(file(), connection::Role::Write);
    if (!db) return false;
    for (int i = 0; i < 100; ++i) {
      sql::execute(*db, "INSERT INTO app_state (key, value) VALUES (?1, 'committed')",
                   "key-" + std::to_string(i));
    }
    db->exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 50; ++i) {
      sql::execute(*db, "INSERT INTO app_state (key, value) VALUES (?1, 'pending')",
                   "pending-" + std::to_string(i));
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) return false;
    pause();  // killed here, inside the transaction
    return false;
  });
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  kill(child, SIGKILL);
  EXPECT_EQ(wait_exit_code(child), -1);

  // The whole opening sequence runs on the file the killed process left.
  const Pool reopened = reopen();
  auto counts = block(reopened.run([](SQLite::Database& db) -> base::Result<std::string> {
    return db
        .execAndGet(
            "SELECT SUM(value = 'committed') || '/' || SUM(value = 'pending')"
            " FROM app_state")
        .getString();
  }));
  EXPECT_EQ(counts.value(), "100/0");
  EXPECT_TRUE(block(app_state::set(reopened, "after", "written")).has_value());
  block(reopened.close());
}

}  // namespace multi_process_test
}  // namespace
}  // namespace tessarin_data::db
