/*
 * Tests how statements are kept, reused and evicted, by listing what SQLite itself holds on a
 * connection. on_pool opens a pool with a single connection, runs one function on it under the
 * worker's cache and closes it again, while the last test puts a small cache of its own around
 * db_. Both ways open the same database file in the fixture's directory, so the table created
 * through db_ is there for the pool too.
 */
#include "tessarin_data/db/sql.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/db/test_support.hpp"

namespace tessarin_data::db::sql {
namespace {

using test_support::TempDir;

// The texts of the statements the connection holds now, and how many of them are stepping.
struct Held {
  std::vector<std::string> texts;
  int busy = 0;
};

// Walks SQLite's own list for the connection, so a leftover statement outside the cache would show
// up as well. The texts are sorted to make the comparison independent of the order of that list.
Held held(SQLite::Database& db) {
  Held out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.getHandle(), nullptr); s;
       s = sqlite3_next_stmt(db.getHandle(), s)) {
    out.texts.emplace_back(sqlite3_sql(s));
    // Busy means stepped, but neither run to its end nor reset.
    out.busy += sqlite3_stmt_busy(s) != 0;
  }
  std::ranges::sort(out.texts);
  return out;
}

std::optional<std::int64_t> first_value(SQLite::Database& db, const char* text) {
  return first(db, text, [](SQLite::Statement& row) { return integer(row, 0); });
}

class StatementCacheTest : public ::testing::Test {
 protected:
  StatementCacheTest() { db_.exec("CREATE TABLE t (v INTEGER)"); }

  template <class F>
  auto on_pool(F function) {
    // With one connection, the function's statements all meet the same cache.
    auto pool = rt::test_support::block_on(
        loop_.executor(), Pool::open({.name = "sql-test",
                                      .open_connection =
                                          [file = connection::database_path(dir_.path())] {
                                            return connection::open(file, connection::Role::Write);
                                          },
                                      .max_connections = 1}));
    if (!pool) throw std::runtime_error(pool.error().to_string());
    auto result = rt::test_support::block_on(loop_.executor(), pool->run(function));
    // The connection is gone once the pool is closed, so a function has to return plain values and
    // no statement or row.
    rt::test_support::block_on(loop_.executor(), pool->close());
    return result;
  }

  // Declared before db_, which opens a file in it; destruction runs in reverse, so db_ closes
  // before the directory goes.
  TempDir dir_;
  SQLite::Database db_ = test_support::open_database(dir_);
  rt::Arbiter loop_{"sql-test"};
};

TEST_F(StatementCacheTest, APoolsConnectionKeepsItsStatementsResetAndUnbound) {
  auto kept = on_pool([](SQLite::Database& db) -> base::Result<Held> {
    execute(db, "INSERT INTO t (v) VALUES (?1)", 1);
    execute(db, "INSERT INTO t (v) VALUES (?1)", 2);
    // Only the first row is read: the statement must still come back reset.
    EXPECT_EQ(
        first(
            db, "SELECT v + ?1 FROM t ORDER BY v", [](auto& row) { return integer(row, 0); }, 10),
        11);
    // The next user of a text sees none of the values bound before.
    EXPECT_EQ(first(db, "SELECT v + ?1 FROM t ORDER BY v",
                    [](SQLite::Statement& row) { return row.getColumn(0).isNull(); }),
              true);
    // Four calls leave two statements here, because each repeated text found the one kept from its
    // first use.
    return held(db);
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->texts, (std::vector<std::string>{"INSERT INTO t (v) VALUES (?1)",
                                                   "SELECT v + ?1 FROM t ORDER BY v"}));
  EXPECT_EQ(kept->busy, 0);
}

TEST_F(StatementCacheTest, ATextRunWhileItsStatementIsReadGetsAStatementOfItsOwn) {
  auto sums = on_pool([](SQLite::Database& db) -> base::Result<std::vector<std::int64_t>> {
    for (int v : {1, 2, 3}) execute(db, "INSERT INTO t (v) VALUES (?1)", v);
    // Were the statement shared, the inner call would bind values to one that is being stepped,
    // which SQLite refuses.
    const char* const text = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    return collect(
        db, text,
        [&](SQLite::Statement& row) {
          // The same text again, inside the reading of the first.
          auto inner = collect(
              db, text, [](SQLite::Statement& r) { return integer(r, 0); }, integer(row, 0));
          std::int64_t sum = 0;
          for (auto v : inner) sum += v;
          return sum;
        },
        1);
  });
  ASSERT_TRUE(sums.has_value());
  // The rows are 1, 2 and 3: from 1 the inner sum is 1 + 2 + 3 = 6, from 2 it is 2 + 3 = 5, and
  // from 3 it is 3.
  EXPECT_EQ(*sums, (std::vector<std::int64_t>{6, 5, 3}));
}

TEST_F(StatementCacheTest, TheLeastRecentlyUsedGivesWayAndAFailedPrepareLeavesNothing) {
  {
    StatementCache cache(db_, 2);
    const StatementCache::Use use(cache);
    // The repeated SELECT 1 raises its last use to 3 while SELECT 2 stays at 2, so SELECT 3 evicts
    // SELECT 2, although SELECT 1 was prepared earlier.
    for (const char* text : {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3"}) {
      ASSERT_TRUE(first_value(db_, text).has_value()) << text;
    }
    EXPECT_EQ(held(db_).texts, (std::vector<std::string>{"SELECT 1", "SELECT 3"}));
    EXPECT_THROW(first_value(db_, "SELEC 4"), SQLite::Exception);
    // The cache was full, yet the failed text evicted nothing, because preparing comes before
    // making room.
    EXPECT_EQ(cache.size(), 2u);
  }
  // The cache finalised its statements; without one every use prepares its own.
  EXPECT_TRUE(held(db_).texts.empty());
  EXPECT_EQ(first_value(db_, "SELECT 5"), 5);
  EXPECT_TRUE(held(db_).texts.empty());
}

}  // namespace
}  // namespace tessarin_data::db::sql
