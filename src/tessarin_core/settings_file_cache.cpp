/*
 * Holds one parsed copy of a settings file and hands it out for as long as a new stat() gives the
 * stamp stored with it. The path and stamp are compared under the mutex, but the loader runs with
 * the mutex free, so two threads may load at once and the later one to finish replaces the copy.
 * Callers share a pointer to a const vector, so a list already handed out stays valid after a
 * replacement.
 */
#include "tessarin_core/settings_file_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace tessarin_core::settings::file_cache {

namespace {

// Younger files are read again every time (see the header).
constexpr std::chrono::seconds kSettingsSettledAge{2};

struct SettingsFileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const SettingsFileStamp&) const = default;
};

std::int64_t settings_stamp_ns(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// None when the file's state cannot be told (then nothing is kept).
std::optional<SettingsFileStamp> settings_file_stamp(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    // A missing file has a stamp of its own, equal only to that of another missing file, so it can
    // match a kept copy too.
    if (errno == ENOENT) return SettingsFileStamp{};
    return std::nullopt;
  }
  return SettingsFileStamp{.exists = true,
                           .device = status.st_dev,
                           .inode = status.st_ino,
                           .size = status.st_size,
                           .modified_ns = settings_stamp_ns(status.st_mtim),
                           .changed_ns = settings_stamp_ns(status.st_ctim)};
}

bool settings_stamp_settled(const SettingsFileStamp& stamp) {
  if (!stamp.exists) return true;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // A file modified 1.5 s ago gives 1,500,000,000, below 2,000,000,000, and is not kept. A
  // modification time in the future gives a negative age and is not kept either.
  return now_ns - stamp.modified_ns >= std::chrono::nanoseconds(kSettingsSettledAge).count();
}

struct KeptSettingsFile {
  std::filesystem::path file;
  SettingsFileStamp stamp;
  std::shared_ptr<const std::vector<Pair>> pairs;
};

std::mutex kept_settings_mutex;
std::optional<KeptSettingsFile> kept_settings_file;

}  // namespace

std::shared_ptr<const std::vector<Pair>> pairs(const std::filesystem::path& file, Loader load) {
  // The stamp is taken before the read: a change between the two leaves a copy under an older
  // stamp, which the next call sees as changed.
  const std::optional<SettingsFileStamp> stamp = settings_file_stamp(file);
  if (stamp) {
    std::scoped_lock lock(kept_settings_mutex);
    if (kept_settings_file && kept_settings_file->file == file &&
        kept_settings_file->stamp == *stamp) {
      return kept_settings_file->pairs;
    }
  }
  auto loaded = load(file);
  // An older kept copy stays in place here, but is served only if its stamp matches again.
  if (!loaded) return std::make_shared<const std::vector<Pair>>();
  auto read = std::make_shared<const std::vector<Pair>>(std::move(*loaded));
  if (stamp && settings_stamp_settled(*stamp)) {
    std::scoped_lock lock(kept_settings_mutex);
    kept_settings_file = KeptSettingsFile{file, *stamp, read};
  }
  return read;
}

}  // namespace tessarin_core::settings::file_cache
