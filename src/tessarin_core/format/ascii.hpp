#pragma once

// Character classes the format scanners test byte by byte, whatever the locale, and the byte
// comparison and search they make of short texts.

#include <string_view>

namespace tessarin_core::format {

inline bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
// The ASCII characters with the Unicode White_Space property: tab to carriage return, and space.
inline bool is_ascii_white_space(unsigned char byte) {
  return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
}

// Whether two texts are the same bytes: the scanners compare many texts of a few bytes (hosts,
// top-level domains, nicks), which a loop does faster than a library call.
inline bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The first `byte` in the text at or after `from`, npos when there is none. Where such bytes
// stand close together (placeholders in dense markup) a short look byte by byte finds the next
// sooner than a call to the library search, which takes over past it.
inline std::size_t find_byte(std::string_view text, char byte, std::size_t from) {
  constexpr std::size_t kNear = 16;
  const std::size_t near_end = from + kNear < text.size() ? from + kNear : text.size();
  for (std::size_t i = from; i < near_end; ++i) {
    if (text[i] == byte) return i;
  }
  return text.find(byte, near_end);
}

}  // namespace tessarin_core::format
