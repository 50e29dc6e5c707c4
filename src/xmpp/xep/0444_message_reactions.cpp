#include "xmpp/xep/0444_message_reactions.hpp"

namespace xmpp::xep::reactions {

base::Result<Reactions> Reactions::parse(const Element& element) {
  if (!element.is("reactions", kNs)) return base::fail("not a reactions element");
  auto id = element.attr("id");
  if (!id) return base::fail("reactions without id");
  Reactions out{.id = std::string(*id)};
  for (const auto& reaction : element.children("reaction", kNs)) {
    out.reactions.push_back(reaction.text());
  }
  return out;
}

}  // namespace xmpp::xep::reactions
