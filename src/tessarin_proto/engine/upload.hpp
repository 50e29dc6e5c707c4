#pragma once

// Attachment names and kinds, and the aesgcm:// URL that carries an encrypted file's address
// together with its IV and key (the form of XEP-0454).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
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

// "aesgcm://", the URL without its "https://" or "http://" scheme and without any fragment,
// "#", the IV and then the key in lower-case hexadecimal. Fails for any other scheme.
base::Result<std::string> build_aesgcm_url(std::string_view url, std::string_view iv,
                                           std::string_view key);

}  // namespace tessarin_proto::engine::upload
