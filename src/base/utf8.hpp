#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// One character decoded from the start of a text taken to be UTF-8.
struct Scalar {
  char32_t value;
  std::size_t length;  // bytes taken, 1 to 4
};

// The character at the start of `bytes`, which must not be empty. A byte that does not begin a
// well-formed sequence counts as one character of its own: U+FFFD, one byte long.
Scalar decode_scalar(std::string_view bytes);

// Appends the character's UTF-8 bytes.
void append_scalar(std::string& out, char32_t c);

// The bytes as well-formed UTF-8: every byte that begins no well-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The byte offset at which each character of the text begins, followed by the text's size: a
// text of n characters gives n + 1 offsets, so character positions map to byte ranges.
std::vector<std::size_t> scalar_offsets(std::string_view text);

// The number of characters of the text, counted as decode_scalar counts them.
std::size_t scalar_count(std::string_view text);

// The text of its first `count` characters (all of it when it has fewer).
std::string_view prefix_scalars(std::string_view text, std::size_t count);

// Whether the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without the White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

// Whether the texts are equal when ASCII letters are compared without regard to case; every
// other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace base
