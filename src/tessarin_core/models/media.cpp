/*
 * Maps message types to kinds of media and kinds to file name extensions.
 * `MediaDownloadSource::for_message` looks the type up in a constant table and, if it is there,
 * gathers the message fields that describe the media; other types give no source.
 */
#include "tessarin_core/models/media.hpp"

#include <algorithm>
#include <array>

#include "tessarin_core/models/message.hpp"

namespace tessarin_core::models {
namespace {

struct KindOfType {
  enums::MessageType type;
  MediaKind kind;
};

// Voice and audio messages share one kind. The array's size is fixed, so adding a row means
// raising the 7 as well.
constexpr std::array<KindOfType, 7> kKindOfType{{
    {enums::MessageType::Image, MediaKind::Image},
    {enums::MessageType::Video, MediaKind::Video},
    {enums::MessageType::Voice, MediaKind::Audio},
    {enums::MessageType::Audio, MediaKind::Audio},
    {enums::MessageType::Document, MediaKind::Document},
    {enums::MessageType::Sticker, MediaKind::Sticker},
    {enums::MessageType::Contact, MediaKind::ContactCard},
}};

// Indexed by MediaKind, from 1.
constexpr std::array<std::string_view, 7> kExtensions{"", ".jpg",  ".mp4", ".ogg",
                                                      "", ".webp", ".vcf"};

}  // namespace

// The kind's number is the index, so it must lie between 0 and 6, and a new kind needs its entry
// at the same position. Number 2 gives `.mp4`; number 4 gives an empty text, meaning no extension.
std::string_view media_extension(MediaKind kind) {
  return kExtensions[static_cast<std::size_t>(kind)];
}

std::optional<MediaDownloadSource> MediaDownloadSource::for_message(const XmppMessage& message) {
  auto found = std::ranges::find(kKindOfType, message.msg_type, &KindOfType::type);
  if (found == kKindOfType.end()) return std::nullopt;
  // The fields are passed on as they stand, empty ones included, with no choice made between the
  // possible sources. Designated initialisers must follow the order of declaration in the struct.
  return MediaDownloadSource{
      .chat_id = message.chat_id,
      .media_kind = found->kind,
      .id = message.id,
      .media_path = message.media_path,
      .image_source = message.image_source,
      .sticker_source = message.sticker_source,
      .thumbnail_path = message.thumbnail_path,
      .text = message.text,
      .file_name = message.file_name,
      .link_url = message.link_url,
  };
}

}  // namespace tessarin_core::models
