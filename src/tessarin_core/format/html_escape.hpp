#pragma once

// HTML escaping shared by the sanitiser and the Markdown renderer.

#include <string>
#include <string_view>

namespace tessarin_core::format {

// Appends the text escaped as HTML writes it: "&", U+00A0 and, in text, "<" and ">", or, in a
// double-quoted attribute value, the double quote.
void append_escaped_html(std::string& out, std::string_view text, bool in_attribute);

}  // namespace tessarin_core::format
