/*
 * Reads the id off an occupant-id element, given directly or searched for among a parent's
 * children.
 */
#include "xmpp/xep/0421_occupant_id.hpp"

namespace xmpp::xep::occupant_id {

std::optional<std::string> parse(const Element& element) {
  if (!element.is("occupant-id", kNs)) return std::nullopt;
  if (auto id = element.attr("id")) return std::string(*id);
  return std::nullopt;
}

std::optional<std::string> first_of(const Element& parent) {
  for (const auto& child : parent.children("occupant-id", kNs)) {
    // A child without an id is passed over, but an empty id ends the search.
    if (auto id = parse(child)) return id;
  }
  return std::nullopt;
}

}  // namespace xmpp::xep::occupant_id
