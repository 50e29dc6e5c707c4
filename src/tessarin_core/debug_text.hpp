#pragma once

// Texts as log lines show them.

#include <string>
#include <string_view>

namespace tessarin_core::debug_text {

// The text in double quotes, with quotes, backslashes and control characters escaped ("\n",
// "\t", "\r", "\0", "\u{1b}"); other characters, non-ASCII included, unchanged. Invalid UTF-8
// bytes are written as "\x" and two hexadecimal digits.
std::string quote(std::string_view text);

}  // namespace tessarin_core::debug_text
