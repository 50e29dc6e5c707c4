/*
 * Finds the corrected message's id; a replace element without one is passed over, so that a later
 * one can still supply it.
 */
#include "xmpp/xep/0308_last_message_correction.hpp"

namespace xmpp::xep::correction {

std::optional<std::string> replaced_id(const Element& message) {
  for (const auto& replace : message.children("replace", kNs)) {
    if (auto id = replace.attr("id")) return std::string(*id);
  }
  return std::nullopt;
}

bool is_replace(const Element& element) {
  return element.is("replace", kNs) && element.attr("id").has_value();
}

}  // namespace xmpp::xep::correction
