#pragma once

// UTF-8 checks for the format scanners: the answers of base's, with runs of ASCII (most of any
// message) passed over eight bytes at a time.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace tessarin_core::format {

// The length of the well-formed sequence that begins with the byte at `i` (0x80 or above), or
// 0 when none does: the sequences base::decode_scalar accepts (no overlong forms, surrogates or
// values past U+10FFFF), told without a call.
inline std::size_t well_formed_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto within = [](unsigned char b, unsigned char low, unsigned char high) {
    return b >= low && b <= high;
  };
  const unsigned char lead = byte(0);
  const std::size_t left = text.size() - i;
  if (within(lead, 0xC2, 0xDF)) return left >= 2 && within(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (within(lead, 0xE0, 0xEF)) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && within(byte(1), low, high) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (within(lead, 0xF0, 0xF4)) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && within(byte(1), low, high) && within(byte(2), 0x80, 0xBF) &&
                   within(byte(3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

inline bool is_valid_utf8_text(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      const std::uint64_t high = word & kHighBits;
      if (high == 0) {
        i += 8;
        continue;
      }
      // Straight to the first byte that is not ASCII (the lowest bits hold the first byte).
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = well_formed_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The text with each malformed sequence replaced by U+FFFD.
inline std::string to_valid_utf8_text(std::string_view text) {
  return is_valid_utf8_text(text) ? std::string(text) : base::to_valid_utf8(text);
}

}  // namespace tessarin_core::format
