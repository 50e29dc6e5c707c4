/*
 * Walks the text one decoded character at a time and appends either an escape or the original
 * bytes.
 */
#include "tessarin_core/debug_text.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace tessarin_core::debug_text {

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = base::decode_scalar(text.substr(i));
    // U+FFFD may also stand in the text itself; its own three bytes tell it from a failed decode.
    bool invalid = c == U'\uFFFD' && !text.substr(i).starts_with("\xEF\xBF\xBD");
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tessarin_core::debug_text
