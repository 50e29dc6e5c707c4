// Stored avatars as cache files: each image written once into the account's avatar cache
// directory and handed out as a file:// URL, with the centring job of the image queued while
// neither its centred copy nor its failure marker exists. Part of tessarin_data::db::avatar.

#include "tessarin_data/db/avatar.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "rt/blocking.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db/avatar_detail.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::avatar {
namespace {

namespace fs = std::filesystem;
namespace normalization = avatar_normalization;

// The length check keeps every index in range, so short or empty data is simply no match. The cast
// is needed because char may be signed: without it a data byte of 0xff would be compared with -1.
bool starts_with(const std::vector<unsigned char>& data, std::string_view prefix,
                 std::size_t at = 0) {
  if (data.size() < at + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (data[at + i] != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// Whether something is at the path; a failure to look counts as nothing.
bool avatar_file_present(const fs::path& path) {
  // The overload with an error code does not throw. A failed look therefore leads to another write
  // or another job, not to an error.
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

namespace detail {

// Does the file work only and queues nothing: the job is returned, and hand_over() queues it once
// this has succeeded. Both the blocking and the awaiting cache write go through here, so their
// files and URLs agree.
base::Result<CacheMaterialization> materialize_cache_file(const std::string& account,
                                                          const std::string& hash,
                                                          const std::string& mime,
                                                          const std::vector<unsigned char>& data,
                                                          bool room_occupant) {
  // The same stem names the original, the centred copy and the failure marker.
  // preferred_avatar_url() finds the centred copy by the original's stem, so the names have to
  // change together.
  const std::string stem = tessarin_core::paths::sanitize_path_component(hash);
  const fs::path directory = avatar_cache_dir(account);
  const fs::path centered_dir = directory / "centered-v1";
  const fs::path original_dir = directory / "original";
  // The extension follows the bytes before the declared type: JPEG bytes declared as image/png are
  // written as ".jpg".
  const fs::path original =
      original_dir / (stem + "." + std::string(mime_extension(canonical_avatar_mime(mime, data))));
  std::error_code error;
  // A directory that is already there is no error, so this can run on every call.
  fs::create_directories(original_dir, error);
  if (error) return base::fail(error.message()).context("create avatar original cache dir");
  if (!avatar_file_present(original)) {
    auto written = normalization::atomic_write(original, data);
    if (!written) return std::move(written.error()).context("write original avatar cache file");
  }
  CacheMaterialization made{.url = tessarin_core::paths::file_url(original)};
  fs::path centered = centered_dir / (stem + ".png");
  fs::path failure = centered_dir / (stem + ".failed");
  // The setting is a file read: asked only where it decides something.
  const bool due = (!room_occupant || tessarin_core::settings::normalize_muc_occupant_avatars()) &&
                   !avatar_file_present(centered) && !avatar_file_present(failure);
  // Until one of the two files appears each call makes a new job, so the same image may be queued
  // more than once.
  if (due) {
    // The URL is copied, not moved, because hand_over() still returns it.
    made.job = normalization::AvatarNormalizationJob{.account = account,
                                                     .hash = hash,
                                                     .original_url = made.url,
                                                     .centered_path = std::move(centered),
                                                     .failure_path = std::move(failure)};
  }
  return made;
}

// The queue reports nothing back, so the URL is given whether or not the job was accepted.
std::string hand_over(CacheMaterialization made) {
  if (made.job) normalization::enqueue_avatar_normalization(std::move(*made.job));
  return std::move(made.url);
}

}  // namespace detail

// A known signature overrides the declared type; anything else, empty data included, keeps the
// declared text unchanged.
std::string canonical_avatar_mime(std::string_view mime, const std::vector<unsigned char>& data) {
  if (starts_with(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(data, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats such as WAV. Bytes 4 to 7 hold a size, so the
  // format name is checked at offset 8.
  if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return "image/webp";
  return std::string(mime);
}

// The match is exact: "IMAGE/GIF" or a type with parameters falls through to "png".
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
                                               const std::vector<unsigned char>& data,
                                               bool room_occupant) {
  auto made = detail::materialize_cache_file(account, hash, mime, data, room_occupant);
  if (!made) return std::move(made.error());
  return detail::hand_over(std::move(*made));
}

// The parameters are taken by value and live in the coroutine's frame, so the references the
// lambda captures stay valid while the blocking thread works and this coroutine waits.
rt::Task<base::Result<std::string>> write_cache_file(std::string account, std::string hash,
                                                     std::string mime,
                                                     std::vector<unsigned char> data,
                                                     bool room_occupant) {
  // Filled by the awaited work. The handler below leaves the coroutine, so after the try block it
  // holds a result.
  std::optional<base::Result<detail::CacheMaterialization>> made;
  try {
    auto writing = rt::spawn_blocking(
        [&]() { return detail::materialize_cache_file(account, hash, mime, data, room_occupant); });
    made.emplace(co_await std::move(writing));
  } catch (const std::exception& failure) {
    // Only exceptions end up here, for example a failed allocation; failed file operations arrive
    // as an error result and are passed on below.
    co_return base::fail(std::string("avatar cache write task panicked: ") + failure.what());
  }
  if (!*made) co_return std::move(made->error());
  co_return detail::hand_over(std::move(**made));
}

// Goes from entity to hash, from hash to image and from image to file. A missing hash or a missing
// image gives the empty text, which callers must tell apart from an error.
rt::Task<base::Result<std::string>> avatar_file_url_with_policy(Pool pool, std::string account,
                                                                std::string jid,
                                                                bool room_occupant) {
  // The account is copied here because the cache write below still needs it.
  auto looking = entity_hash(pool, account, jid);
  auto hash = co_await std::move(looking);
  if (!hash) co_return std::move(hash.error());
  if (!*hash) co_return std::string();
  // The query refers to the hash held in this frame, so it has to be awaited before the frame
  // ends.
  auto reading =
      pool.run([&](SQLite::Database& db) -> base::Result<std::optional<detail::StoredAvatar>> {
        return sql::first(
            db, "SELECT mime, data FROM avatars WHERE hash = ?1",
            [&](SQLite::Statement& row) {
              return detail::StoredAvatar{
                  .hash = **hash, .mime = sql::text(row, 0), .data = detail::blob_of(row, 1)};
            },
            **hash);
      });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::move(stored.error());
  if (!*stored) co_return std::string();
  // Nothing below uses these strings or the image bytes again, so they are moved on without a
  // copy.
  auto writing =
      write_cache_file(std::move(account), std::move((*stored)->hash), std::move((*stored)->mime),
                       std::move((*stored)->data), room_occupant);
  co_return co_await std::move(writing);
}

rt::Task<base::Result<std::string>> avatar_file_url(Pool pool, std::string account,
                                                    std::string jid) {
  auto locating =
      avatar_file_url_with_policy(std::move(pool), std::move(account), std::move(jid), false);
  co_return co_await std::move(locating);
}

}  // namespace tessarin_data::db::avatar
