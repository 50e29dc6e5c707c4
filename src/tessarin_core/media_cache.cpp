/*
 * Turns a media message's source into a URL to fetch and a place in the cache, without fetching
 * anything. media_url picks the URL, download combines it with the chat's directory, a digest of
 * the URL and a file name, and cached_file asks whether that path is already a regular file. The
 * path is computed afresh on each call, so the same source and cache directory have to give the
 * same result.
 */
#include "tessarin_core/media_cache.hpp"

#include <openssl/sha.h>

#include <array>
#include <initializer_list>
#include <string>

#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs.hpp"

namespace tessarin_core::media_cache {
namespace {

// Hashes the whole URL, query and fragment included, so URLs differing only there get separate
// directories. The 32 digits kept stand for the first 16 bytes of the hash.
std::string url_digest(std::string_view url) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest.data());
  return runtime_fs::hex_lower(digest).substr(0, 32);
}

// The text after the last "/", cut before its first "?" or "#".
std::string_view last_segment(std::string_view url) {
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  auto segment = url.substr(url.rfind('/') + 1);
  return segment.substr(0, segment.find_first_of("?#"));
}

std::string file_name(const models::MediaDownloadSource& source, std::string_view url) {
  // Names are tested after being made safe, so one that loses all its characters gives way to the
  // next.
  for (auto name : {paths::sanitize_file_name(source.file_name),
                    paths::sanitize_file_name(last_segment(url))}) {
    if (!name.empty()) return name;
  }
  // Only this fallback adds the kind's extension; the names above are used as they come.
  auto from_id = paths::sanitize_file_name(source.id);
  return (from_id.empty() ? std::string("download") : from_id) +
         std::string(models::media_extension(source.media_kind));
}

}  // namespace

std::optional<models::MediaUrl> media_url(const models::MediaDownloadSource& source) {
  const std::string* texts[] = {&source.media_path, &source.image_source, &source.sticker_source,
                                &source.link_url, &source.text};
  auto first_with = [&](std::initializer_list<std::string_view> schemes) -> const std::string* {
    for (const std::string* text : texts) {
      for (auto scheme : schemes) {
        if (text->starts_with(scheme)) return text;
      }
    }
    return nullptr;
  };
  // Plain URLs win over encrypted ones, whatever field holds them.
  if (const auto* plain = first_with({"https://", "http://"})) {
    return models::MediaUrl{models::MediaUrl::Kind::Plain, *plain};
  }
  if (const auto* encrypted = first_with({"aesgcm://"})) {
    return models::MediaUrl{models::MediaUrl::Kind::EncryptedFile, *encrypted};
  }
  return std::nullopt;
}

std::optional<MediaDownload> download(const models::MediaDownloadSource& source) {
  auto url = media_url(source);
  if (!url) return std::nullopt;
  auto directory = paths::remote_media_cache_dir(source.chat_id.str()) / url_digest(url->url);
  auto name = file_name(source, url->url);
  return MediaDownload{*url, directory / name};
}

std::optional<std::filesystem::path> cached_file(const models::MediaDownloadSource& source) {
  auto planned = download(source);
  // With an error code the check does not throw; a failure counts as no cached file.
  std::error_code ignored;
  if (!planned || !std::filesystem::is_regular_file(planned->path, ignored)) return std::nullopt;
  return planned->path;
}

}  // namespace tessarin_core::media_cache
