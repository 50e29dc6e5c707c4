#pragma once

// Character classes the format scanners test byte by byte, whatever the locale, and the byte
// comparison they make of short texts.

#include <string_view>

namespace tessarin_core::format {

inline bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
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

}  // namespace tessarin_core::format
