/*
 * Converts reactions between element and record, with to_element writing the shape that parse
 * reads.
 */
#include "xmpp/xep/0444_message_reactions.hpp"

namespace xmpp::xep::reactions {

base::Result<Reactions> Reactions::parse(const Element& element) {
  if (!element.is("reactions", kNs)) return base::fail("not a reactions element");
  auto id = element.attr("id");
  if (!id) return base::fail("reactions without id");
  Reactions out{.id = std::string(*id)};
  // Children of another name or namespace are skipped, while repeated and empty texts are kept; no
  // reaction at all gives an empty list, not an error.
  for (const auto& reaction : element.children("reaction", kNs)) {
    out.reactions.push_back(reaction.text());
  }
  return out;
}

Element Reactions::to_element() const {
  Element out("reactions", std::string(kNs));
  out.set_attr("id", id);
  for (const auto& reaction : reactions) {
    out.append(Element("reaction", std::string(kNs)).append_text(reaction));
  }
  return out;
}

}  // namespace xmpp::xep::reactions
