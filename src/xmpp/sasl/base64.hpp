#pragma once

// Base64 (RFC 4648 section 4) as SASL data travels in XMPP (RFC 6120 section 6.4.2).

#include <optional>
#include <string>
#include <string_view>

namespace xmpp::sasl {

std::string base64_encode(std::string_view bytes);
// The decoded bytes; nothing when the text is not padded base64 of the standard alphabet.
// The single "=" that stands for empty data decodes to the empty string.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace xmpp::sasl
