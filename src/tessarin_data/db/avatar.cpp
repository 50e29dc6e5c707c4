#include "tessarin_data/db/avatar.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <utility>

#include "rt/blocking.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::avatar {
namespace {

namespace fs = std::filesystem;

bool starts_with(const std::vector<unsigned char>& data, std::string_view prefix,
                 std::size_t at = 0) {
  if (data.size() < at + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (data[at + i] != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// Whether something is at the path; a failure to look counts as nothing.
bool something_at(const fs::path& path) {
  std::error_code error;
  (void)fs::symlink_status(path, error);
  return !error;
}

// Writes beside the target under a temporary name, then renames it into place.
base::Result<void> write_atomically(const fs::path& target,
                                    const std::vector<unsigned char>& data) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path temporary = target;
  temporary.replace_extension("tmp-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter.fetch_add(1)));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return base::fail("write temporary avatar cache file");
    }
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return base::fail("publish avatar cache file: " + error.message());
  }
  return base::ok();
}

}  // namespace

rt::Task<base::Result<std::optional<std::string>>> entity_hash(Pool pool, std::string account,
                                                               std::string jid) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return sql::first(
            db, "SELECT hash FROM entity_avatar WHERE account = ?1 AND jid = ?2",
            [](SQLite::Statement& row) { return sql::text(row, 0); }, account, jid);
      });
}

std::string canonical_avatar_mime(std::string_view mime, const std::vector<unsigned char>& data) {
  if (starts_with(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(data, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return "image/gif";
  if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return "image/webp";
  return std::string(mime);
}

std::string_view mime_extension(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (mime == "image/svg+xml") return "svg";
  return "png";
}

std::filesystem::path avatar_cache_dir(std::string_view account) {
  return tessarin_core::paths::cache_dir() / "avatars" /
         tessarin_core::paths::sanitize_path_component(account);
}

base::Result<std::string> write_cache_file_now(const std::string& account, const std::string& hash,
                                               const std::string& mime,
                                               const std::vector<unsigned char>& data) {
  const fs::path directory = avatar_cache_dir(account) / "original";
  const std::string extension(mime_extension(canonical_avatar_mime(mime, data)));
  const fs::path file =
      directory / (tessarin_core::paths::sanitize_path_component(hash) + "." + extension);
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    return base::fail(error.message()).context("create avatar original cache dir");
  }
  if (!something_at(file)) {
    auto written = write_atomically(file, data);
    if (!written) {
      return std::move(written.error()).context("write original avatar cache file");
    }
  }
  return tessarin_core::paths::file_url(file);
}

rt::Task<base::Result<std::string>> write_cache_file(std::string account, std::string hash,
                                                     std::string mime,
                                                     std::vector<unsigned char> data) {
  auto writing = rt::spawn_blocking([&]() -> base::Result<std::string> {
    return write_cache_file_now(account, hash, mime, data);
  });
  co_return co_await std::move(writing);
}

rt::Task<base::Result<std::string>> avatar_file_url(Pool pool, std::string account,
                                                    std::string jid) {
  auto looking = entity_hash(pool, account, jid);
  auto hash = co_await std::move(looking);
  if (!hash) co_return std::move(hash.error());
  if (!*hash) co_return std::string();
  struct Stored {
    std::string mime;
    std::vector<unsigned char> data;
  };
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<std::optional<Stored>> {
    return sql::first(
        db, "SELECT mime, data FROM avatars WHERE hash = ?1",
        [](SQLite::Statement& row) {
          const auto* bytes = static_cast<const unsigned char*>(row.getColumn(1).getBlob());
          const auto size = static_cast<std::size_t>(row.getColumn(1).getBytes());
          return Stored{sql::text(row, 0), std::vector<unsigned char>(bytes, bytes + size)};
        },
        **hash);
  });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::move(stored.error());
  if (!*stored) co_return std::string();
  auto writing = write_cache_file(std::move(account), std::move(**hash), std::move((*stored)->mime),
                                  std::move((*stored)->data));
  co_return co_await std::move(writing);
}

}  // namespace tessarin_data::db::avatar
