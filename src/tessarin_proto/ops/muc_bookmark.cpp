/*
 * Takes the pin marker out of a bookmark's extension elements, and writes a list of such elements
 * as one XML text.
 */
#include "tessarin_proto/ops/muc_bookmark.hpp"

#include "xmpp/xep/0402_bookmarks.hpp"

namespace tessarin_proto::ops::muc {

namespace {

// The marker: <pinned/> in the pinning namespace with no text but white space.
bool is_pin_marker(const xmpp::Element& e) {
  if (!e.is("pinned", kPinningNs)) return false;
  return e.text().find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::pair<bool, std::vector<xmpp::Element>> split_pinned(std::vector<xmpp::Element> extensions) {
  // Removes every marker, so duplicates count as one pin; a <pinned/> with other text stays among
  // the rest.
  bool pinned = std::erase_if(extensions, is_pin_marker) > 0;
  return {pinned, std::move(extensions)};
}

std::string serialize_extensions(const std::vector<xmpp::Element>& extensions) {
  if (extensions.empty()) return {};
  xmpp::Element wrapper("extensions", std::string(xmpp::xep::bookmarks::kNs));
  for (const auto& e : extensions) wrapper.append(e);
  return wrapper.to_string();
}

}  // namespace tessarin_proto::ops::muc
