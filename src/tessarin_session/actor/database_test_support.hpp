#pragma once

// For tests: throw-away data, configuration and cache directories for the whole test binary,
// set before its first test and kept until its last has ended, since the write pool that
// tessarin_data::db::open() keeps is process-wide; and that pool, opened there.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_session::actor::test_support {

class DataDirs : public ::testing::Environment {
 public:
  void SetUp() override { dirs_.emplace(); }

 private:
  std::optional<tessarin_core::test_support::XdgDirs> dirs_;
};

inline ::testing::Environment* const kDataDirs = ::testing::AddGlobalTestEnvironment(new DataDirs);

inline rt::Arbiter& database_loop() {
  static rt::Arbiter arbiter("session-test-db");
  return arbiter;
}

// The process-wide write pool.
inline tessarin_data::db::Pool database() {
  auto pool = rt::test_support::block_on(database_loop().executor(), tessarin_data::db::open());
  if (!pool) throw std::runtime_error(pool.error().to_string());
  return *pool;
}

// Runs SQL statements on that database; throws on failure.
inline void exec(const std::string& sql) {
  auto done = rt::test_support::block_on(
      database_loop().executor(), database().run([&](SQLite::Database& db) -> base::Result<void> {
        db.exec(sql);
        return base::ok();
      }));
  if (!done) throw std::runtime_error(done.error().to_string());
}

// The first column of the first row of a query, as an integer.
inline std::int64_t query_int(const std::string& sql) {
  auto value = rt::test_support::block_on(
      database_loop().executor(),
      database().run([&](SQLite::Database& db) -> base::Result<std::int64_t> {
        return db.execAndGet(sql).getInt64();
      }));
  if (!value) throw std::runtime_error(value.error().to_string());
  return *value;
}

// The first column of every row of a query, as text ("NULL" for a null), joined by "|".
inline std::string query_texts(const std::string& sql) {
  auto value = rt::test_support::block_on(
      database_loop().executor(),
      database().run([&](SQLite::Database& db) -> base::Result<std::string> {
        SQLite::Statement query(db, sql);
        std::string joined;
        while (query.executeStep()) {
          if (!joined.empty()) joined += "|";
          joined += query.getColumn(0).isNull() ? "NULL" : query.getColumn(0).getString();
        }
        return joined;
      }));
  if (!value) throw std::runtime_error(value.error().to_string());
  return *value;
}

}  // namespace tessarin_session::actor::test_support
