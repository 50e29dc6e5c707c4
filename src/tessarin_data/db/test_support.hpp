#pragma once

// Helpers shared by the database tests: a database file in a throw-away directory and the
// program's migrations up to a version.

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/migrator.hpp"

namespace tessarin_data::db::test_support {

using tessarin_core::test_support::TempDir;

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
