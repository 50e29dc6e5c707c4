/*
 * Turns one bookmark element into a record, checking its name and namespace before reading the
 * attributes and children.
 */
#include "xmpp/xep/0402_bookmarks.hpp"

namespace xmpp::xep::bookmarks {

base::Result<Conference> Conference::parse(const Element& conference) {
  if (!conference.is("conference", kNs)) return base::fail("not a bookmark conference");
  Conference out;
  // An absent attribute keeps the default false, while one that is present but unreadable fails,
  // so presence is tested before the conversion.
  if (conference.attr("autojoin")) {
    auto autojoin = conference.attr_as<bool>("autojoin");
    if (!autojoin) return base::fail("bookmark autojoin is no boolean");
    out.autojoin = *autojoin;
  }
  if (auto name = conference.attr("name")) out.name = std::string(*name);
  out.nick = conference.child_text("nick", kNs);
  out.password = conference.child_text("password", kNs);
  if (const Element* extensions = conference.child("extensions", kNs)) {
    for (const auto& e : extensions->children()) out.extensions.push_back(e);
  }
  return out;
}

}  // namespace xmpp::xep::bookmarks
