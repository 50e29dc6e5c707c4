#pragma once

// XEP-0372: References (section 3): <reference/> pointing from a range of a message to a URI,
// such as a mention of a user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::references {

inline constexpr std::string_view kNs = "urn:xmpp:reference:0";

struct Reference {
  // "mention", "data", ...
  std::string type;
  std::string uri;
  std::optional<std::uint32_t> begin;
  std::optional<std::uint32_t> end;

  // Reads <reference/>; fails on another element or a missing type or uri. A begin or end
  // that is no unsigned decimal counts as absent.
  static base::Result<Reference> parse(const Element& element);
  // <reference begin? end? type uri/>, the positions only when present.
  Element to_element() const;

  bool operator==(const Reference&) const = default;
};

}  // namespace xmpp::xep::references
