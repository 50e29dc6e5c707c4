#pragma once

// XEP-0428: Fallback Indication (section 3): <fallback for='...'/> with <body start end/>
// children marking the ranges of a message body that stand in for an extension. Positions
// count Unicode scalar values of the body; the end is exclusive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/element.hpp"
#include "xmpp/element_record.hpp"

namespace xmpp::xep::fallback {

inline constexpr std::string_view kNs = "urn:xmpp:fallback:0";

// A range position: ASCII digits with an optional leading "+", at most 4294967295; nothing
// for anything else (a sign "-", spaces, an empty text, an overflow).
std::optional<std::uint32_t> parse_position(std::string_view text);

// One <body/>: a range, for the body in one language or in none. Nothing checks that the
// start lies before the end or inside the body.
struct FallbackBody {
  std::optional<std::string> lang;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const FallbackBody&) const = default;
};

struct Fallback {
  // The namespace of the extension the marked text stands in for (attribute "for").
  std::string for_ns;
  std::vector<FallbackBody> bodies;

  // Reads <fallback/>: "for" is required, every body needs "start" and "end" (positions as
  // parse_position reads them); other children are skipped.
  static record::Read<Fallback> from_xml(Element element);
  // <fallback for/> with one <body xml:lang? start end/> per body, in order.
  Element to_element() const;

  bool operator==(const Fallback&) const = default;
};

}  // namespace xmpp::xep::fallback
