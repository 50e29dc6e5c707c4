#pragma once

// Checks shared by the strict element readers of this library.

#include "xmpp/element.hpp"

namespace xmpp::element_text {

// Whether the element's own text (not that of its children) holds a character other than a
// space, tab, carriage return or line feed: such elements have no text content.
bool has_stray_text(const Element& element);

}  // namespace xmpp::element_text
