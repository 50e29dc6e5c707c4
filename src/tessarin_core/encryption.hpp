#pragma once

// The encryption mode of a message, read from the stored mode words of a chat.

#include <optional>
#include <string_view>

#include "tessarin_core/enums.hpp"

namespace tessarin_core::encryption {

// The modes of enums::ChatEncryptionMode as a type of its own, with the same names and words.
// Read with enums::from_protocol: every word but "omemo2" and "omemo_legacy" gives Plaintext.
enum class EncryptionMode { Plaintext, Omemo2, OmemoLegacy };

// The mode word of an OMEMO namespace: "omemo_legacy" for "eu.siacs.conversations.axolotl",
// "omemo2" for "urn:xmpp:omemo:2", none for anything else.
std::optional<std::string_view> mode_from_namespace(std::string_view ns);

}  // namespace tessarin_core::encryption

template <>
struct tessarin_core::enums::Table<tessarin_core::encryption::EncryptionMode> {
  using E = tessarin_core::encryption::EncryptionMode;
  static constexpr auto variants = [] {
    const auto& chat = Table<ChatEncryptionMode>::variants;
    std::array<Variant<E>, chat.size()> out{};
    for (std::size_t i = 0; i < chat.size(); ++i) {
      out[i] = {static_cast<E>(i), chat[i].name, chat[i].word};
    }
    return out;
  }();
  static constexpr E fallback = E::Plaintext;
};
