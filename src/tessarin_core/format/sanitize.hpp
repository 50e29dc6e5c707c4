#pragma once

// The two ways of the sanitiser, apart for the tests that hold them to one result.

#include <optional>
#include <string>
#include <string_view>

namespace tessarin_core::format {

// The single pass over markup already in the form the Markdown renderer and the splices write
// (well-formed, lower-case known elements, double-quoted attributes, the few entities they
// use); none for anything else. Where it gives a result, it is the parser's.
std::optional<std::string> sanitize_well_formed(std::string_view html);

// The parser's way, for any markup.
std::string sanitize_parsed(std::string_view html);

}  // namespace tessarin_core::format
