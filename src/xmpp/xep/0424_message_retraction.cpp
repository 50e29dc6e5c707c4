/*
 * Finds children that may come in either of two namespace versions, and writes retraction and
 * moderation requests in the newer version.
 */
#include "xmpp/xep/0424_message_retraction.hpp"

#include <algorithm>

namespace xmpp::xep::retraction {

const Element* first_child(const Element& parent, std::string_view name,
                           const std::array<std::string_view, 2>& versions) {
  // Versions form the outer loop, so their order in the array sets the priority, not the position
  // of the children.
  for (auto ns : versions) {
    if (const Element* child = parent.child(name, ns)) return child;
  }
  return nullptr;
}

const Element* first_child_any(const Element& parent, std::string_view name,
                               const std::array<std::string_view, 2>& versions) {
  // Here the array serves only as a set, so its order has no effect on the result.
  for (const auto& child : parent.children_named(name)) {
    if (std::ranges::find(versions, child.ns()) != versions.end()) return &child;
  }
  return nullptr;
}

Element Retract::to_element() const {
  Element out("retract", std::string(kNs));
  if (id) out.set_attr("id", *id);
  return out;
}

Element Moderate::to_element() const {
  Element out("moderate", std::string(kModerateNs));
  out.set_attr("id", id);
  out.append(retract.to_element());
  if (reason) out.append(Element("reason", std::string(kModerateNs)).append_text(reason->text));
  return out;
}

}  // namespace xmpp::xep::retraction
