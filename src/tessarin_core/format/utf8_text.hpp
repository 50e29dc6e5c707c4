#pragma once

// UTF-8 checks for the format scanners: the answers of base's, with runs of ASCII (most of any
// message) passed over eight bytes at a time.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace tessarin_core::format {

inline bool is_valid_utf8_text(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto c = base::decode_scalar(text.substr(i));
    // A real U+FFFD takes three bytes; one byte means a malformed sequence.
    if (c.value == U'\uFFFD' && c.length == 1) return false;
    i += c.length;
  }
  return true;
}

// The text with each malformed sequence replaced by U+FFFD.
inline std::string to_valid_utf8_text(std::string_view text) {
  return is_valid_utf8_text(text) ? std::string(text) : base::to_valid_utf8(text);
}

}  // namespace tessarin_core::format
