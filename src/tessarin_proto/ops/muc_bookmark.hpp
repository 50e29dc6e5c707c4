#pragma once

// The extension elements of a room bookmark: the pin marker (XEP-0469) taken apart from the
// others, and the stored text form of the others. Part of tessarin_proto::ops::muc.

#include <string>
#include <utility>
#include <vector>

#include "xmpp/element.hpp"

namespace tessarin_proto::ops::muc {

inline constexpr std::string_view kPinningNs = "urn:xmpp:bookmarks-pinning:0";

// Whether one element is the pin marker, and the other elements in their order.
std::pair<bool, std::vector<xmpp::Element>> split_pinned(std::vector<xmpp::Element> extensions);

// An empty text for no elements; otherwise the XML of one <extensions/> element of the
// bookmarks namespace holding them in order.
std::string serialize_extensions(const std::vector<xmpp::Element>& extensions);

}  // namespace tessarin_proto::ops::muc
