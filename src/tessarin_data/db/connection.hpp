#pragma once

// Opening single connections to tessarin.db with the settings every pooled connection carries,
// and the first part of the write pool's open sequence. The pools wrap these functions: each
// of their connections is one SQLite::Database made here.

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
enum class Role { Write, Read };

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

// Opens one connection to the database file with the busy time-out and the role's pragmas.
// Fails with "open sqlite db" (write) or "open sqlite read pool" (read) over the SQL error.
base::Result<SQLite::Database> open(const std::filesystem::path& file, Role role);

// The open sequence of the write pool up to its first connection: creates the data directory,
// opens a write connection to `tessarin.db` (creating the file when it is missing) and applies
// the schema migrations on it. Errors: "create data dir", "open sqlite db", "run migrations".
base::Result<SQLite::Database> open_migrated(const std::filesystem::path& data_dir);

// A new SQLite URI naming an in-memory database that only the connections opened with this
// same URI share; every call gives a different one.
std::string new_memory_uri();

// Opens one connection to the in-memory database of `uri` with foreign keys on.
// Fails with "open in-memory sqlite db" over the SQL error.
base::Result<SQLite::Database> open_memory(const std::string& uri);

}  // namespace tessarin_data::db::connection
