#pragma once

// Helpers shared by the database tests: a throw-away directory, a database file in it, and
// the program's migrations up to a version.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include <SQLiteCpp/Database.h>

#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/migrator.hpp"

namespace tessarin_data::db::test_support {

// A new empty directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A write connection to `tessarin.db` in `dir`, created empty when missing.
inline SQLite::Database open_database(const TempDir& dir) {
  auto db = connection::open(connection::database_path(dir.path()), connection::Role::Write);
  if (!db) throw std::runtime_error(db.error().to_string());
  return std::move(*db);
}

// The program's migrations whose version is at most `version`.
inline std::span<const migrator::EmbeddedMigration> migrations_through(std::int64_t version) {
  const auto end = std::ranges::upper_bound(migrator::MIGRATOR, version, {},
                                            &migrator::EmbeddedMigration::version);
  return {migrator::MIGRATOR.begin(), end};
}

}  // namespace tessarin_data::db::test_support
