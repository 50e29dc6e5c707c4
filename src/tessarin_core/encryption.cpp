/*
 * Maps an OMEMO namespace to its mode word by exact match; the returned views point to string
 * literals.
 */
#include "tessarin_core/encryption.hpp"

namespace tessarin_core::encryption {

std::optional<std::string_view> mode_from_namespace(std::string_view ns) {
  if (ns == "eu.siacs.conversations.axolotl") return "omemo_legacy";
  if (ns == "urn:xmpp:omemo:2") return "omemo2";
  return std::nullopt;
}

}  // namespace tessarin_core::encryption
