#pragma once

// Saving a received attachment into the user's folders: a "Tessarin" folder in Pictures,
// Music, Videos or Downloads, chosen by the mime type (or, without one, by the extension),
// under the first free variant of the attachment's name. Module
// tessarin::gui::attachment_save.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::gui::attachment_save {

// The type that picks the folder: the mime type lower-cased, or without one the category of
// the name's extension ("image/", "audio/", "video/" or empty).
std::string effective_type(std::string_view mime_type, std::string_view name);
// The user folder for that type: pictures, music, videos, else downloads.
std::filesystem::path base_folder_for(std::string_view type);

// Copies the file (a path or a "file://" URL, not percent-decoded) and returns the copy's path.
base::Result<std::filesystem::path> save_attachment(std::string_view url,
                                                    std::string_view mime_type);

}  // namespace tessarin::gui::attachment_save
