#pragma once

// Attachments made local: the display name of a contact card file. Module
// tessarin_app::media_download.

#include <optional>
#include <string>
#include <string_view>

namespace tessarin_app::media_download {

// The display name of the vCard file at `path` (a leading "file://" is dropped); none when the
// file cannot be read, is no UTF-8 or names nobody. Reads the file: call it off the event loop.
std::optional<std::string> vcard_display_name(std::string_view path);

// The vCard's FN, else the given and family names of its N, with folded lines joined and
// escapes resolved; none when neither has text.
std::optional<std::string> parsed_vcard_display_name(std::string_view text);

}  // namespace tessarin_app::media_download
