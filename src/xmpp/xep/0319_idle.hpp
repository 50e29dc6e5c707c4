#pragma once

// XEP-0319: Last User Interaction in Presence (section 2): the <idle/> element of presences.

#include <cstdint>
#include <optional>
#include <string_view>

#include "xmpp/element.hpp"
#include "xmpp/xep/0082_datetime.hpp"

namespace xmpp::xep::idle {

inline constexpr std::string_view kNs = "urn:xmpp:idle:1";

// The `since` of an <idle/> element as Unix seconds; nothing for another element, or when
// `since` is missing or no XEP-0082 date and time.
inline std::optional<std::int64_t> parse_since(const Element& idle) {
  if (!idle.is("idle", kNs)) return std::nullopt;
  auto since = idle.attr("since");
  return since ? datetime::parse_unix_seconds(*since) : std::nullopt;
}

// <idle since/> with the instant in UTC; nothing when its year cannot be written.
inline std::optional<Element> make_idle(std::int64_t since) {
  auto text = datetime::format_utc(since);
  if (!text) return std::nullopt;
  return Element("idle", std::string(kNs)).set_attr("since", std::move(*text));
}

}  // namespace xmpp::xep::idle
