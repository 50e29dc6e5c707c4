/*
 * Copies an attachment into a user folder chosen by its type. save_attachment drives the steps: it
 * derives the file name, maps the type to a folder, creates that folder, picks a free name and
 * copies. The first step that fails ends the work, and its error is returned.
 */
#include "tessarin/gui/attachment_save.hpp"

#include <array>

#include "tessarin/gui/content_export.hpp"
#include "tessarin_core/paths.hpp"

namespace tessarin::gui::attachment_save {

namespace fs = std::filesystem;

namespace {

std::string attachment_ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters change, independent of locale; the bytes of multi-byte UTF-8 characters
    // pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

template <std::size_t N>
bool attachment_one_of(std::string_view value, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    if (value == word) return true;
  }
  return false;
}

}  // namespace

std::string effective_type(std::string_view mime_type, std::string_view name) {
  // A mime type wins over the extension: "application/octet-stream" with "x.jpg" ends up in
  // downloads.
  if (!mime_type.empty()) return attachment_ascii_lower(mime_type);
  std::string::size_type dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".jpg" has no category. Otherwise the
  // last dot counts: "a.b.PNG" gives "png" and thus "image/".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension = attachment_ascii_lower(name.substr(dot + 1));
  constexpr std::array<std::string_view, 8> kImages{"jpg", "png",  "gif",  "bmp",
                                                    "tif", "jpeg", "webp", "tiff"};
  constexpr std::array<std::string_view, 8> kAudio{"mp3", "ogg", "oga",  "m4a",
                                                   "aac", "wav", "opus", "flac"};
  constexpr std::array<std::string_view, 6> kVideo{"mp4", "mkv", "mov", "3gp", "avi", "webm"};
  if (attachment_one_of(extension, kImages)) return "image/";
  if (attachment_one_of(extension, kAudio)) return "audio/";
  if (attachment_one_of(extension, kVideo)) return "video/";
  return {};
}

fs::path base_folder_for(std::string_view type) {
  namespace paths = tessarin_core::paths;
  // Matching by prefix accepts both a full type such as "image/png" and the bare category "image/"
  // from effective_type.
  if (type.size() > 5 && type.starts_with("image/")) return paths::pictures_dir();
  if (type.size() > 5 && type.starts_with("audio/")) return paths::music_dir();
  if (type.size() > 5 && type.starts_with("video/")) return paths::videos_dir();
  return paths::download_dir();
}

base::Result<fs::path> save_attachment(std::string_view url, std::string_view mime_type) {
  fs::path source{std::string(content_export::strip_file_scheme(url))};
  auto name = content_export::source_file_name(source);
  if (!name) return name.error();
  fs::path folder = base_folder_for(effective_type(mime_type, *name)) / "Tessarin";
  if (auto made = content_export::make_folder(folder); !made) return made.error();
  // The name is chosen once the folder exists and just before the copy, so an earlier file of the
  // same name is kept.
  fs::path destination = content_export::dedupe_path(folder, *name);
  if (auto copied = content_export::copy_file_whole(source, destination); !copied) {
    return copied.error();
  }
  return destination;
}

}  // namespace tessarin::gui::attachment_save
