#pragma once

// A fixture for the tests of the pools and stores: private data, configuration and cache
// directories (the XDG variables point into a throw-away directory), an event loop, and the
// write pool of a `tessarin.db` made there by the whole opening sequence. The opening starts
// from a copy of a database the migrations made once for the process: applying every
// migration again in each test would cost most of its time.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/connection.hpp"

namespace tessarin_data::db::test_support {

// A database file as the migrations leave a new one, made once per process on `executor`.
inline const std::filesystem::path& migrated_database(rt::Executor executor) {
  static const tessarin_core::test_support::TempDir dir;
  static const std::filesystem::path file = [&] {
    std::filesystem::path made = dir.path() / "migrated.db";
    auto copied = rt::test_support::block_on(
        std::move(executor), [](std::string target) -> rt::Task<base::Result<void>> {
          auto pool = co_await open_in_memory();
          if (!pool) co_return std::move(pool.error());
          auto vacuumed = co_await pool->run([&](SQLite::Database& db) -> base::Result<void> {
            SQLite::Statement vacuum(db, "VACUUM INTO ?");
            vacuum.bind(1, target);
            vacuum.exec();
            return base::ok();
          });
          co_await pool->close();
          co_return vacuumed;
        }(made.string()));
    if (!copied) throw std::runtime_error(copied.error().to_string());
    return made;
  }();
  return file;
}

class DatabaseTest : public ::testing::Test {
 protected:
  ~DatabaseTest() override {
    if (pool_) block(pool_->close());
  }

  std::filesystem::path data_dir() const { return dir_ / "data" / "vuzedid-tessarin"; }
  std::filesystem::path config_dir() const { return dir_ / "config" / "vuzedid-tessarin"; }
  std::filesystem::path cache_dir() const { return dir_ / "cache" / "vuzedid-tessarin"; }

  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  // The write pool, opened by open_uncached on first use: on the test's own database file
  // when it made one, else on a copy of the migrated database.
  const Pool& pool() {
    if (!pool_) {
      const std::filesystem::path file = connection::database_path(data_dir());
      if (!std::filesystem::exists(file)) {
        std::filesystem::create_directories(data_dir());
        std::filesystem::copy_file(migrated_database(loop_.executor()), file);
      }
      auto opened = block(open_uncached());
      if (!opened) throw std::runtime_error(opened.error().to_string());
      pool_ = std::move(*opened);
    }
    return *pool_;
  }

  // Runs SQL statements through the pool; throws on failure.
  void exec(const std::string& sql) {
    auto done = block(pool().run([&](SQLite::Database& db) -> base::Result<void> {
      db.exec(sql);
      return base::ok();
    }));
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  // The first column of the first row of a query, as text; none without a row or for NULL.
  std::optional<std::string> query_text(const std::string& sql) {
    auto value =
        block(pool().run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
          SQLite::Statement query(db, sql);
          if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
          return query.getColumn(0).getString();
        }));
    if (!value) throw std::runtime_error(value.error().to_string());
    return *value;
  }

  tessarin_core::test_support::XdgDirs dir_;
  rt::Arbiter loop_{"db-test"};
  std::optional<Pool> pool_;
};

}  // namespace tessarin_data::db::test_support
