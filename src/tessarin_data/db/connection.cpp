#include "tessarin_data/db/connection.hpp"

#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/core.h>

namespace tessarin_data::db::connection {
namespace {

constexpr Pragma kWritePragmas[] = {
    {"journal_mode", "WAL"},
    {"foreign_keys", "ON"},
    {"synchronous", "NORMAL"},
};

constexpr Pragma kReadPragmas[] = {
    {"journal_mode", "WAL"}, {"foreign_keys", "ON"},   {"synchronous", "NORMAL"},
    {"query_only", "ON"},    {"cache_size", "-16384"}, {"mmap_size", "268435456"},
};

constexpr Pragma kMemoryPragmas[] = {{"foreign_keys", "ON"}};

base::Result<SQLite::Database> open_with(const std::string& name, int flags,
                                         std::span<const Pragma> settings) {
  try {
    SQLite::Database db(name, flags, static_cast<int>(kBusyTimeout.count()));
    for (const Pragma& pragma : settings) {
      // The names and values are the constants above, never outside text.
      db.exec(fmt::format("PRAGMA {} = {}", pragma.name, pragma.value));
    }
    return db;
  } catch (const SQLite::Exception& e) {
    return base::fail(e.what());
  }
}

}  // namespace

std::span<const Pragma> pragmas(Role role) {
  if (role == Role::Read) return kReadPragmas;
  return kWritePragmas;
}

std::filesystem::path database_path(const std::filesystem::path& data_dir) {
  return data_dir / kDatabaseFileName;
}

base::Result<void> create_data_dir(const std::filesystem::path& data_dir) {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) return base::fail(error.message()).context("create data dir");
  return base::ok();
}

base::Result<SQLite::Database> open(const std::filesystem::path& file, Role role) {
  // One thread at a time uses a connection (a pool's worker, or the checkpoint's caller), so
  // SQLite's locking of every call on it would only cost time.
  const int one_thread = SQLite::OPEN_NOMUTEX;
  switch (role) {
    case Role::Write:
      return open_with(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | one_thread,
                       pragmas(role))
          .context("open sqlite db");
    case Role::Read:
      return open_with(file.string(), SQLite::OPEN_READWRITE | one_thread, pragmas(role))
          .context("open sqlite read pool");
    case Role::Checkpoint:
      break;
  }
  return open_with(file.string(), SQLite::OPEN_READWRITE | one_thread, pragmas(role))
      .context("open sqlite for checkpoint");
}

std::string new_memory_uri() {
  // Named in-memory databases are private to the process, so a counter keeps them apart.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("file:tessarin-memory-{}?mode=memory&cache=shared", counter.fetch_add(1));
}

base::Result<SQLite::Database> open_memory(const std::string& uri) {
  return open_with(uri, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI,
                   kMemoryPragmas)
      .context("open in-memory sqlite db");
}

}  // namespace tessarin_data::db::connection
