#pragma once

// XEP-0203: Delayed Delivery (section 3): <delay xmlns='urn:xmpp:delay' stamp='...'/>, with
// its optional from and reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::delay {

inline constexpr std::string_view kNs = "urn:xmpp:delay";

struct Delay {
  // The stamp as Unix seconds (fractions dropped).
  std::int64_t stamp = 0;
  // The entity that delayed the stanza, as written.
  std::optional<std::string> from;
  // The element's text; nothing when it is empty.
  std::optional<std::string> reason;

  // Reads <delay/>; fails on another element and on a missing or unreadable stamp.
  static base::Result<Delay> parse(const Element& delay);
  // The first child of `parent` that reads as a delay.
  static std::optional<Delay> first_of(const Element& parent);
  // <delay from? stamp/> with the stamp in UTC (and the reason as text); nothing when the
  // stamp's year cannot be written.
  std::optional<Element> to_element() const;

  bool operator==(const Delay&) const = default;
};

}  // namespace xmpp::xep::delay
