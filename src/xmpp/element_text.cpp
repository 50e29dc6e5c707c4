/*
 * Looks through an element's direct child nodes and stops at the first text node that is not
 * blank.
 */
#include "xmpp/element_text.hpp"

#include <algorithm>

namespace xmpp::element_text {

bool has_stray_text(const xmpp::Element& element) {
  return std::ranges::any_of(element.nodes(), [](const xmpp::Node& node) {
    const std::string* text = node.text();
    return text && text->find_first_not_of(" \t\r\n") != std::string::npos;
  });
}

}  // namespace xmpp::element_text
