#pragma once

// Where the file of a received media message lives in the local cache, and which URL to fetch
// it from. Nothing here downloads; cached_file looks at the file system.

#include <filesystem>
#include <optional>

#include "tessarin_core/models/media.hpp"

namespace tessarin_core::media_cache {

struct MediaDownload {
  models::MediaUrl url;
  std::filesystem::path path;
  bool operator==(const MediaDownload&) const = default;
};

// Of media_path, image_source, sticker_source, link_url and text in this order: the first plain
// URL, else the first encrypted-file URL. Schemes compare exactly.
std::optional<models::MediaUrl> media_url(const models::MediaDownloadSource& source);

// The URL and the local file: the chat's remote-media directory / the first 32 hexadecimal
// digits of the URL's SHA-256 / the sender's file name, the URL's last path segment, the
// message id with the kind's extension, or "download" with it (the first one that is not empty
// once made safe).
std::optional<MediaDownload> download(const models::MediaDownloadSource& source);

// The planned path when a regular file is there already.
std::optional<std::filesystem::path> cached_file(const models::MediaDownloadSource& source);

}  // namespace tessarin_core::media_cache
