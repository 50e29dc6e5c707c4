#pragma once

// Unicode white space (the White_Space property) in UTF-8 texts.

#include <string_view>

namespace tessarin_core::whitespace {

bool is_space(char32_t c);
// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

}  // namespace tessarin_core::whitespace
