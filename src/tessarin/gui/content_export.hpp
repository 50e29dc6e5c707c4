#pragma once

// Files exchanged with the rest of the phone: a copy handed to the sharing pages (export), a
// copy of a file another application shared (import), under names of their own in folders of
// the application. Module tessarin::gui::content_export.
//
// A location is a path or a "file://" URL; only an import's URL is percent-decoded. A copy is
// written under a temporary name beside its destination and renamed into place, so a failed
// copy leaves nothing behind. The functions block while they copy.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::gui::content_export {

struct StagedFile {
  std::filesystem::path path;
  // The copy's file URL.
  std::string url;
  // The sanitised name the copy was based on.
  std::string file_name;
};

// The part after the last "/", with NUL, "\" and "/" replaced by "_"; "export" when empty.
std::string sanitize_file_name(std::string_view name);
// folder/name when it does not exist, else the first free folder/stem_N.ext (N from 1).
std::filesystem::path dedupe_path(const std::filesystem::path& folder, std::string_view name);
// "file://" and the path's bytes, all but ASCII letters, digits and "-._~/" percent-encoded.
std::string percent_encode_file_path(const std::filesystem::path& path);

// The location without a leading "file://".
std::string_view strip_file_scheme(std::string_view url);
// The source's name made safe, or "Source file does not exist: <path>" when the source is not
// an existing regular file.
base::Result<std::string> source_file_name(const std::filesystem::path& source);
// Creates the folder with its parents.
base::Result<void> make_folder(const std::filesystem::path& folder);
// Copies the source to the destination through a temporary file beside it; on any failure no
// file of the copy remains.
base::Result<void> copy_file_whole(const std::filesystem::path& source,
                                   const std::filesystem::path& destination);

// The "exports" and "shared_incoming" folders of the data directory.
std::filesystem::path exports_dir();
std::filesystem::path shared_incoming_dir();

// A copy in the exports folder named "<microseconds since the epoch>_<name>".
base::Result<StagedFile> stage_for_export(std::string_view url);
// A copy in the shared_incoming folder under the first free variant of its name.
base::Result<StagedFile> stage_for_import(std::string_view url);
// Deletes a staged export: only a regular file that lies inside the exports folder once ".."
// and symbolic links are resolved. Anything else, and any failure, is left alone silently.
void cleanup_export(std::string_view path);

}  // namespace tessarin::gui::content_export
