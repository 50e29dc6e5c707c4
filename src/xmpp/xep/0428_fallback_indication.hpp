#pragma once

// XEP-0428: Fallback Indication (section 3): <fallback for='...'/> with <body start end/>
// children marking the ranges of a message body that stand in for an extension. Positions
// count Unicode scalar values of the body.

#include <cstdint>
#include <optional>
#include <string_view>

namespace xmpp::xep::fallback {

inline constexpr std::string_view kNs = "urn:xmpp:fallback:0";

// A range position: ASCII digits with an optional leading "+", at most 4294967295; nothing
// for anything else (a sign "-", spaces, an empty text, an overflow).
std::optional<std::uint32_t> parse_position(std::string_view text);

}  // namespace xmpp::xep::fallback
