#pragma once

// The encryption mode of a message, read from the stored mode words of a chat.

#include <optional>
#include <string_view>

#include "tessarin_core/enums.hpp"

namespace tessarin_core::encryption {

// The encryption mode of a message is the chat's mode: the same names and words, read with
// enums::from_protocol (every word but "omemo2" and "omemo_legacy" gives Plaintext).
using EncryptionMode = enums::ChatEncryptionMode;

// The mode word of an OMEMO namespace: "omemo_legacy" for "eu.siacs.conversations.axolotl",
// "omemo2" for "urn:xmpp:omemo:2", none for anything else.
std::optional<std::string_view> mode_from_namespace(std::string_view ns);

}  // namespace tessarin_core::encryption
