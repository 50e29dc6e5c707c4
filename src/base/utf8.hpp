#pragma once

#include <cstddef>
#include <string_view>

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

// Whether the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without the White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

// Whether the texts are equal when ASCII letters are compared without regard to case; every
// other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace base
