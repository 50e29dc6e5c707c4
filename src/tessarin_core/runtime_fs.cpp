/*
 * Wraps the POSIX open, flock, pread, pwrite and rename calls so that, the timestamp marker apart,
 * failures come back as base::Error values instead of errno. Both ways of taking a lock go through
 * open_locked, and the descriptor it returns passes to a FileLock, which owns it until release.
 * The task forms run the same blocking functions on the worker pool. File content goes through
 * read_whole and write_whole, which work on a descriptor that the caller opened and still has to
 * close.
 */
#include "tessarin_core/runtime_fs.hpp"

#include "base/hex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <system_error>
#include <utility>

#include "tessarin_core/runtime_fs_task.hpp"

namespace tessarin_core::runtime_fs {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

base::Error io_error(std::error_code code, std::string what) {
  return base::Error(code.message()).context(std::move(what));
}

// The error of the failed call just made, described by what was done and to which file. Takes
// nothing that allocates, so errno is read before anything can change it.
base::Error last_os_error(std::string_view what, const path& file = {}) {
  auto code = last_error();
  std::string context(what);
  if (!file.empty()) context += " " + file.string();
  return io_error(code, std::move(context));
}

struct LockFailure {
  std::error_code code;
  std::string what;
};

// The steps of FileLock::acquire, keeping the error number so that a would-block can be told
// apart from the other failures.
std::expected<int, LockFailure> open_locked(const path& file, int operation) {
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
      return std::unexpected(LockFailure{ec, "create directory " + file.parent_path().string()});
  }
  // O_CLOEXEC keeps the descriptor out of programs started by exec; an inherited copy would share
  // this flock and could keep the lock held.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Braced initialisers are evaluated left to right, so last_error() reads errno before the string
  // is built.
  if (fd < 0) return std::unexpected(LockFailure{last_error(), "open lock file " + file.string()});
  int rc;
  // A signal can interrupt a waiting flock before the lock is granted, so EINTR means try again,
  // not failure.
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Copied before close, which may set errno itself.
    auto code = last_error();
    ::close(fd);
    return std::unexpected(LockFailure{code, "lock " + file.string()});
  }
  return fd;
}

}  // namespace

base::Result<FileLock> FileLock::acquire(const path& file, int operation) {
  auto fd = open_locked(file, operation);
  if (!fd) return io_error(fd.error().code, std::move(fd.error().what));
  return FileLock(*fd);
}

base::Result<std::optional<FileLock>> FileLock::try_acquire_blocking(const path& file) {
  auto fd = open_locked(file, LOCK_EX | LOCK_NB);
  if (!fd) {
    // With LOCK_NB, a lock held elsewhere fails with EWOULDBLOCK. That is an ordinary outcome
    // here, so it becomes a successful result holding no lock; every other code stays an error.
    if (fd.error().code == std::errc::operation_would_block) return std::optional<FileLock>();
    return io_error(fd.error().code, std::move(fd.error().what));
  }
  return std::optional<FileLock>(FileLock(*fd));
}

// The jobs below are named before they are awaited: GCC 12 destroys a closure that is a
// temporary of a co_await expression twice.

rt::Task<base::Result<std::optional<FileLock>>> FileLock::try_acquire(path file) {
  // The closure owns the path, so the worker thread does not depend on the coroutine's parameter.
  auto job = [file = std::move(file)] { return try_acquire_blocking(file); };
  co_return co_await run_blocking_or_stop(std::move(job), "file lock try_acquire task panicked");
}

rt::Task<base::Result<FileLock>> FileLock::acquire_wait(path file) {
  auto job = [file = std::move(file)] { return acquire(file, LOCK_EX); };
  co_return co_await run_blocking_or_stop(std::move(job), "file lock acquire_wait task panicked");
}

// The source is left with -1, which makes its own release() do nothing; otherwise both objects
// would close the same descriptor.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check a self-move would release the lock that the object is meant to keep.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  // The explicit unlock matters if the process has forked: a flock belongs to the open file
  // description, so close alone would leave it held while a child still has a copy of the
  // descriptor.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

void write_timestamp_blocking(const path& file, std::int64_t value) {
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char text[24];
  auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write_whole(fd, std::string_view(text, end));
  ::close(fd);
}

rt::Task<void> write_timestamp(path file, std::int64_t value) {
  auto job = [file = std::move(file), value] { write_timestamp_blocking(file, value); };
  (void)co_await run_blocking(std::move(job));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return base::hex::encode(bytes);
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<std::string> read_whole(int fd) {
  std::string content;
  char buffer[8192];
  // Reads until pread returns 0, so short reads and unknown sizes need no special case. A
  // 10000-byte file may arrive as 8192, then 1808, then 0.
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error("read");
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

base::Result<void> write_whole(int fd, std::string_view content) {
  if (::ftruncate(fd, 0) != 0) return last_os_error("truncate");
  // A write may take only part of the bytes. If 6 of 10 are taken, content shrinks to the last 4
  // and offset moves to 6. Empty content skips the loop and leaves the file truncated.
  for (off_t offset = 0; !content.empty();) {
    ssize_t n = ::pwrite(fd, content.data(), content.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error("write");
    content.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return base::ok();
}

base::Result<std::optional<std::string>> read_file_if_exists(const path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as "no file"; a denied permission, for example, is still reported as an
    // error.
    if (errno == ENOENT) return std::optional<std::string>();
    return last_os_error("open", file);
  }
  auto content = read_whole(fd);
  ::close(fd);
  if (!content) return std::move(content).context(file.string()).error();
  return std::optional<std::string>(std::move(*content));
}

base::Result<void> replace_file(const path& file, std::string_view content) {
  // The suffix goes on the whole name ("state" gives "state.tmp"), so the temporary file sits in
  // the same directory, as rename cannot cross file systems.
  path temp = file;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_os_error("create", temp);
  auto written = write_whole(fd, content);
  // Some write errors show up only at close, so its result counts too, but it must not replace an
  // earlier error from write_whole.
  if (::close(fd) != 0 && written) written = last_os_error("close");
  if (!written) {
    ::unlink(temp.c_str());
    return std::move(written).context(temp.string());
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    auto code = last_error();
    ::unlink(temp.c_str());
    return io_error(code, "rename " + temp.string() + " to " + file.string());
  }
  return base::ok();
}

}  // namespace tessarin_core::runtime_fs
