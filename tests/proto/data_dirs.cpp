/*
 * Gives the test binary its own directories and blocking access to the database in them. A global
 * test environment creates the directories before the first test. database() and query_text() then
 * wait for work on one arbiter, created at first use, and turn errors into exceptions.
 */
#include "data_dirs.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_test::proto {

namespace {

class DataDirs : public ::testing::Environment {
 public:
  void SetUp() override { dirs_.emplace(); }

 private:
  std::optional<tessarin_core::test_support::XdgDirs> dirs_;
};

// Registered during static initialization, before main can start the tests. GoogleTest takes
// ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kDataDirs =
    ::testing::AddGlobalTestEnvironment(new DataDirs);

rt::Arbiter& loop() {
  static rt::Arbiter arbiter("proto-test-db");
  return arbiter;
}

}  // namespace

tessarin_data::db::Pool database() {
  auto pool = rt::test_support::block_on(loop().executor(), tessarin_data::db::open());
  if (!pool) throw std::runtime_error(pool.error().to_string());
  return *pool;
}

std::optional<std::string> query_text(const std::string& sql) {
  auto value = rt::test_support::block_on(
      loop().executor(),
      database().run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        SQLite::Statement query(db, sql);
        if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
        return query.getColumn(0).getString();
      }));
  if (!value) throw std::runtime_error(value.error().to_string());
  return *value;
}

}  // namespace tessarin_test::proto
