#pragma once

// XEP-0066: Out of Band Data (section 3, the jabber:x:oob message payload): a URL with an
// optional description.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::oob {

inline constexpr std::string_view kNs = "jabber:x:oob";

struct Oob {
  // The <url/> text without surrounding white space.
  std::string url;
  std::optional<std::string> desc;

  // Reads <x xmlns='jabber:x:oob'/>; fails on another element or one without <url/>.
  static base::Result<Oob> parse(const Element& x);

  bool operator==(const Oob&) const = default;
};

}  // namespace xmpp::xep::oob
