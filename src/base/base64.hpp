#pragma once

// Standard Base64 (RFC 4648 section 4: the alphabet with "+" and "/", "=" padding), and the
// URL-safe alphabet of section 5 ("-" and "_") written without padding.

#include <optional>
#include <string>
#include <string_view>

namespace base::base64 {

// The canonical, padded text of the bytes.
std::string encode(std::string_view bytes);

// The decoded bytes; nothing when the text is not canonical Base64: a length that is not a
// multiple of four, a character outside the alphabet (white space included), padding other
// than at the end, or padding bits that are not zero.
std::optional<std::string> decode(std::string_view text);

// The decoded bytes of URL-safe Base64 without padding; nothing for any other text: "=",
// characters of the standard alphabet ("+", "/") or outside it, an impossible length, or
// trailing bits that are not zero.
std::optional<std::string> decode_url_unpadded(std::string_view text);

}  // namespace base::base64
