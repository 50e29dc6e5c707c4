#pragma once

// The write-ahead-log checkpoint at start-up. Part of tessarin_data::db.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace tessarin_data::db {

struct WalCheckpointReport {
  // 1 when another connection kept the checkpoint from completing, else 0.
  std::int64_t busy = 0;
  // The size of `tessarin.db-wal` before the checkpoint; 0 when it cannot be read.
  std::uint64_t wal_bytes = 0;
  // SQLite's count of frames in the log.
  std::int64_t frames = 0;

  bool operator==(const WalCheckpointReport&) const = default;
};

// Copies the whole write-ahead log of `file` into it and truncates the log, on a connection
// of its own with the write pool's settings that never creates the file. Errors: "open sqlite
// for checkpoint", "wal_checkpoint(TRUNCATE)". Blocking.
base::Result<WalCheckpointReport> checkpoint_file(const std::filesystem::path& file);

// checkpoint_file for `tessarin.db` in the data directory, on the blocking pool. Run once at
// start-up, before any pool is opened.
rt::Task<base::Result<WalCheckpointReport>> checkpoint_truncate();

}  // namespace tessarin_data::db
