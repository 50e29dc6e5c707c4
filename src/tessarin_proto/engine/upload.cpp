/*
 * Sorts attachments into message kinds and content types by their names, and cuts the file name
 * out of a URL. Two constant tables drive it: classify_media and classify_recognized search
 * kSuffixes through by_suffix, while guess_content_type searches kUploadContentTypes on its own.
 * The tables are separate, so a suffix can have a kind without a declared type: "x.heic" is an
 * Image but is uploaded as an octet stream. No function changes shared state, so they can be
 * called in any order.
 */
#include "tessarin_proto/engine/upload.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tessarin_proto::engine::upload {

namespace {

using tessarin_core::enums::MessageType;

// Rows with fewer than 16 suffixes are padded with empty views. The document row fills all 16
// slots, so one more suffix there needs a larger array.
struct SuffixRow {
  std::array<std::string_view, 16> suffixes;
  MessageType type;
};

// In order; the document row is only consulted by classify_recognized, classify_media falls
// back to a document anyway.
constexpr std::array<SuffixRow, 5> kSuffixes{{
    {{".vcf", ".vcard"}, MessageType::Contact},
    {{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".heic", ".heif", ".avif", ".svg"},
     MessageType::Image},
    {{".mp4", ".webm", ".mov", ".mkv", ".avi", ".m4v", ".3gp"}, MessageType::Video},
    {{".ogg", ".oga", ".opus", ".mp3", ".m4a", ".wav", ".flac", ".aac"}, MessageType::Audio},
    {{".pdf", ".txt", ".doc", ".docx", ".md", ".odt", ".rtf", ".xls", ".xlsx", ".ods", ".csv",
      ".ppt", ".pptx", ".odp", ".zip", ".epub"},
     MessageType::Document},
}};

// The content types uploads are declared with; other suffixes are sent as octet streams.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kUploadContentTypes{{
    {".vcf", "text/vcard"},       {".vcard", "text/vcard"}, {".png", "image/png"},
    {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},  {".gif", "image/gif"},
    {".webp", "image/webp"},      {".bmp", "image/bmp"},    {".svg", "image/svg+xml"},
    {".mp4", "video/mp4"},        {".webm", "video/webm"},  {".mov", "video/quicktime"},
    {".mkv", "video/x-matroska"}, {".ogg", "audio/ogg"},    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},       {".mp3", "audio/mpeg"},   {".m4a", "audio/mp4"},
    {".wav", "audio/wav"},        {".flac", "audio/flac"},  {".pdf", "application/pdf"},
    {".zip", "application/zip"},  {".txt", "text/plain"},
}};

// Changes only A to Z, whatever the locale; the other bytes of a UTF-8 name stay as they are.
std::string ascii_lower_name(std::string_view file_name) {
  std::string lower(file_name);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

std::optional<MessageType> by_suffix(std::string_view file_name) {
  const std::string lower = ascii_lower_name(file_name);
  for (const auto& row : kSuffixes) {
    for (auto suffix : row.suffixes) {
      // The padding must be skipped: every string ends with the empty suffix, so the first row
      // would make any name a Contact.
      if (!suffix.empty() && lower.ends_with(suffix)) return row.type;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string file_name_from_url(std::string_view url) {
  const auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // Without "?" or "#" the search gives npos and substr keeps the whole name. A URL that ends in
  // "/" gives an empty name.
  return std::string(name.substr(0, name.find_first_of("?#")));
}

MessageType classify_media(std::string_view file_name, std::string_view content_type) {
  if (content_type == "text/x-vcard" || content_type == "text/vcard") return MessageType::Contact;
  const auto major = content_type.substr(0, content_type.find('/'));
  if (major == "image") return MessageType::Image;
  if (major == "video") return MessageType::Video;
  if (major == "audio") return MessageType::Audio;
  // Reached for types that tell nothing about the kind, such as application/octet-stream or an
  // empty one.
  return by_suffix(file_name).value_or(MessageType::Document);
}

std::optional<MessageType> classify_recognized(std::string_view file_name) {
  return by_suffix(file_name);
}

std::string guess_content_type(std::string_view file_name) {
  constexpr std::string_view kOctetStream = "application/octet-stream";
  if (file_name.size() <= 3) return std::string(kOctetStream);
  const std::string lower = ascii_lower_name(file_name);
  for (const auto& [suffix, type] : kUploadContentTypes) {
    if (lower.ends_with(suffix)) return std::string(type);
  }
  return std::string(kOctetStream);
}

}  // namespace tessarin_proto::engine::upload
