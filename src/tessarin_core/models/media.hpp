#pragma once

// What the system needs to know to fetch the file of a received media message. Part of
// tessarin_core::models; media_cache.hpp plans the download.

#include <optional>
#include <string>
#include <string_view>

#include "tessarin_core/models/ids.hpp"

namespace tessarin_core::models {

struct XmppMessage;

// The file type that decides the default file extension.
enum class MediaKind { Image = 1, Video, Audio, Document, Sticker, ContactCard };

// ".jpg", ".mp4", ".ogg", "" (a document), ".webp", ".vcf".
std::string_view media_extension(MediaKind kind);

// The URL to download: a plain "https://" or "http://" URL, or an encrypted-file "aesgcm://"
// URL.
struct MediaUrl {
  enum class Kind { Plain, EncryptedFile };
  Kind kind = Kind::Plain;
  std::string url;
  bool operator==(const MediaUrl&) const = default;
};

struct MediaDownloadSource {
  ChatId chat_id;
  MediaKind media_kind = MediaKind::Image;
  std::string id;
  std::string media_path;
  std::string image_source;
  std::string sticker_source;
  std::string thumbnail_path;
  std::string text;
  std::string file_name;
  std::string link_url;

  // A source for Image, Video, Voice, Audio, Document, Sticker and Contact messages; none for
  // the other types.
  static std::optional<MediaDownloadSource> for_message(const XmppMessage& message);

  bool operator==(const MediaDownloadSource&) const = default;
};

}  // namespace tessarin_core::models
