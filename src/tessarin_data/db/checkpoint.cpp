/*
 * Runs a truncating checkpoint over a connection of its own and reports SQLite's answer together
 * with the size the WAL file had before. checkpoint_truncate works out the database path first,
 * then hands checkpoint_file to a blocking thread, as opening and checkpointing do file I/O.
 */
#include "tessarin_data/db/checkpoint.hpp"

#include <system_error>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "rt/blocking.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db/connection.hpp"

namespace tessarin_data::db {
namespace {

base::Result<WalCheckpointReport> run_checkpoint(SQLite::Database& db) {
  try {
    // A checkpoint held up by other connections still yields a row, with busy not 0, so success
    // here does not mean the WAL was emptied; callers must look at busy.
    SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint.executeStep()) return base::fail("no result row");
    for (int column = 0; column < 3; ++column) {
      if (checkpoint.getColumn(column).getType() != SQLITE_INTEGER) {
        return base::fail("result column " + std::to_string(column) + " is not an integer");
      }
    }
    return WalCheckpointReport{.busy = checkpoint.getColumn(0).getInt64(),
                               .frames = checkpoint.getColumn(1).getInt64()};
  } catch (const SQLite::Exception& e) {
    return base::fail(e.what());
  }
}

}  // namespace

base::Result<WalCheckpointReport> checkpoint_file(const std::filesystem::path& file) {
  std::error_code error;
  // Must come before the checkpoint, which cuts the file to zero bytes. Without a WAL file the
  // call sets error, and the size is reported as 0.
  const std::uintmax_t wal_size = std::filesystem::file_size(file.string() + "-wal", error);

  auto db = connection::open(file, connection::Role::Checkpoint);
  if (!db) return std::move(db.error());
  auto report = run_checkpoint(*db).context("wal_checkpoint(TRUNCATE)");
  if (!report) return report;
  report->wal_bytes = error ? 0 : wal_size;
  // The connection closes when dropped; with its one statement finalised, closing cannot fail.
  return report;
}

rt::Task<base::Result<WalCheckpointReport>> checkpoint_truncate() {
  auto checkpoint = [file = connection::database_path(tessarin_core::paths::data_dir())] {
    return checkpoint_file(file);
  };
  co_return co_await rt::spawn_blocking(std::move(checkpoint));
}

}  // namespace tessarin_data::db
