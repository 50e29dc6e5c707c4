#pragma once

// Opening single connections to tessarin.db with the settings every pooled connection carries.
// The pools wrap these functions: each of their connections is one SQLite::Database made here.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/error.hpp"

namespace tessarin_data::db::connection {

inline constexpr std::string_view kDatabaseFileName = "tessarin.db";
// How long a statement waits for a lock that another connection or process holds.
inline constexpr std::chrono::milliseconds kBusyTimeout{10'000};

// The write pool's connections may create the file; the read pool's never do and cannot write.
// The start-up checkpoint's single connection has the write settings but never creates the
// file either.
enum class Role { Write, Read, Checkpoint };

struct Pragma {
  std::string_view name;
  std::string_view value;
};

// The PRAGMA settings a new connection runs right after it is opened, in order.
std::span<const Pragma> pragmas(Role role);

// `tessarin.db` in the data directory.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Creates the data directory and its missing parents (mode 0777 less the umask).
// Fails with "create data dir" over the file-system error.
base::Result<void> create_data_dir(const std::filesystem::path& data_dir);

// Opens one connection to the database file with the busy time-out and the role's pragmas, to
// be used by one thread at a time (SQLite's multi-thread mode).
// Fails with "open sqlite db" (write), "open sqlite read pool" (read) or "open sqlite for
// checkpoint" over the SQL error.
base::Result<SQLite::Database> open(const std::filesystem::path& file, Role role);

// A new SQLite URI naming an in-memory database that only the connections opened with this
// same URI share; every call gives a different one.
std::string new_memory_uri();

// Opens one connection to the in-memory database of `uri` with foreign keys on.
// Fails with "open in-memory sqlite db" over the SQL error.
base::Result<SQLite::Database> open_memory(const std::string& uri);

}  // namespace tessarin_data::db::connection
