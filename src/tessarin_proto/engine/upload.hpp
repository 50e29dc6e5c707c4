#pragma once

// Attachment names and kinds.

#include <optional>
#include <string>
#include <string_view>

#include "tessarin_core/enums.hpp"

namespace tessarin_proto::engine::upload {

// The last path segment of a URL (all of it without "/"), cut before the first "?" or "#".
std::string file_name_from_url(std::string_view url);

// The kind of an attachment: a vCard content type is a contact; an image, video or audio
// content type (major part in lower case) decides; else the file name's suffix (ASCII case
// ignored); else a document.
tessarin_core::enums::MessageType classify_media(std::string_view file_name,
                                                 std::string_view content_type);

// The kind of a file whose suffix is a known image, video, audio, contact or document one;
// nothing for any other name.
std::optional<tessarin_core::enums::MessageType> classify_recognized(std::string_view file_name);

}  // namespace tessarin_proto::engine::upload
