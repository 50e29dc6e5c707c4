#pragma once

// Character classes the format scanners test byte by byte, whatever the locale.

namespace tessarin_core::format {

inline bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace tessarin_core::format
