#include "tessarin_core/whitespace.hpp"

#include <cstddef>

namespace tessarin_core::whitespace {
namespace {

// The white-space code point that the UTF-8 bytes at `text[at]` encode, with its length in
// bytes; 0 bytes when they encode anything else. All white space lies below U+10000.
std::size_t space_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  std::size_t left = text.size() - at;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return is_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && left >= 2) {
    return is_space(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && left >= 3) {
    char32_t c = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return is_space(c) ? 3 : 0;
  }
  return 0;
}

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_length(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (space_length(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessarin_core::whitespace
