#pragma once

// File-system primitives shared with the push helper program: an exclusive whole-file advisory
// lock (flock, which the helper takes too; POSIX record locks would not exclude it), the
// timestamp marker, lower-case hexadecimal text, and whole-file reads and replacements.

#include <sys/file.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace tessarin_core::runtime_fs {

using std::filesystem::path;

// An open lock file on which this process holds an exclusive flock. Each acquisition opens its
// own descriptor, so two holders in one process exclude each other as two processes do.
// Dropping it unlocks, then closes the descriptor. Movable between threads, not copyable.
class FileLock {
 public:
  // Creates the parent directories (mode 0777 less the umask), opens the file for reading and
  // writing (created empty with mode 0666 less the umask, never truncated) and calls flock
  // with `operation` (LOCK_EX, or LOCK_EX | LOCK_NB). A failed acquisition holds nothing.
  static base::Result<FileLock> acquire(const path& file, int operation);
  // The non-blocking attempt: none when another holder has the lock.
  static base::Result<std::optional<FileLock>> try_acquire_blocking(const path& file);

  // try_acquire_blocking on the blocking pool. A failure of the worker task stops the caller
  // with "file lock try_acquire task panicked".
  static rt::Task<base::Result<std::optional<FileLock>>> try_acquire(path file);
  // acquire(file, LOCK_EX) on the blocking pool: completes once every other holder has let
  // go, however long that takes. A failure of the worker task stops the caller with "file
  // lock acquire_wait task panicked".
  static rt::Task<base::Result<FileLock>> acquire_wait(path file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The locked file's descriptor, for reading and writing the file under the lock.
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

// Replaces the file's whole content with the decimal text of the value ("-5", "0": no blanks,
// no line end), creating its parent directories. Every failure is ignored: the file is a
// marker for the push helper program and nobody in this process reads it.
void write_timestamp_blocking(const path& file, std::int64_t value);
// write_timestamp_blocking on the blocking pool; a failure of the worker task is ignored too.
rt::Task<void> write_timestamp(path file, std::int64_t value);

// Two lower-case hexadecimal digits per byte, in byte order.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The whole content of an open file, read from its start whatever the descriptor's position.
base::Result<std::string> read_whole(int fd);
// Truncates an open file and writes the bytes from its start.
base::Result<void> write_whole(int fd, std::string_view content);

// The file's whole content; none when the file does not exist; other failures are errors.
base::Result<std::optional<std::string>> read_file_if_exists(const path& file);

// Replaces the file's content so that readers see either the old or the new content, never a
// part: writes a temporary file beside it and renames it over the file. Writers of one file
// must be serialised by the caller (they share the temporary file's name).
base::Result<void> replace_file(const path& file, std::string_view content);

}  // namespace tessarin_core::runtime_fs
