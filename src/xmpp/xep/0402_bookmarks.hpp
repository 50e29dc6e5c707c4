#pragma once

// XEP-0402: PEP Native Bookmarks (section 3): the <conference/> payload of one room
// bookmark, with the extension elements other clients keep in it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::bookmarks {

inline constexpr std::string_view kNs = "urn:xmpp:bookmarks:1";

struct Conference {
  std::optional<std::string> name;
  bool autojoin = false;
  std::optional<std::string> nick;
  std::optional<std::string> password;
  // The children of <extensions/>, in order.
  std::vector<Element> extensions;

  // Reads <conference/>. Fails on another element and on an autojoin that is no boolean.
  static base::Result<Conference> parse(const Element& conference);
};

}  // namespace xmpp::xep::bookmarks
