#pragma once

// Percent coding (RFC 3986, over UTF-8) of single components of xmpp: URIs.

#include <optional>
#include <string>
#include <string_view>

namespace tessarin_core::xmpp_uri {

// The decoded component; none for a bad escape ("%" without two hexadecimal digits after it)
// or when the bytes are not valid UTF-8. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

// Unreserved characters (ASCII letters and digits, "-", ".", "_", "~") stay; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

}  // namespace tessarin_core::xmpp_uri
