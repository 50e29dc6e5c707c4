/*
 * Writes and reads an action target as its kind's prefix followed directly by the JID text.
 */
#include "tessarin_core/enums.hpp"

namespace tessarin_core::enums {

std::string ClientFeedbackActionTarget::as_protocol() const {
  return std::string(enums::as_protocol(kind)) + jid;
}

std::optional<ClientFeedbackActionTarget> ClientFeedbackActionTarget::from_protocol(
    std::string_view text) {
  for (const auto& v : Table<Kind>::variants) {
    std::string_view prefix = v.word;
    // Each prefix ends in a colon, so "direct-devices:a@b" does not match "direct:" and the order
    // of the tests does not matter.
    if (text.size() > prefix.size() && text.starts_with(prefix)) {
      return ClientFeedbackActionTarget{v.value, std::string(text.substr(prefix.size()))};
    }
  }
  return std::nullopt;
}

}  // namespace tessarin_core::enums
