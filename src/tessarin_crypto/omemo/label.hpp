#pragma once

// Device labels of OMEMO 2 device lists: which labels may be shown and signed, the signing of
// the own label and the check of published labels against the signer's identity key.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/executor.hpp"

namespace tessarin_crypto::omemo::session {
class SignalProtocol;
}

namespace tessarin_crypto::omemo::label {

inline constexpr std::string_view kLabelLogTarget = "tessarin_crypto::omemo::label";

struct LabelCheck {
  std::string label;
  std::string signature;                   // base64 as published
  std::vector<std::uint8_t> identity_key;  // 32-byte Ed25519 form
  std::uint32_t device_id = 0;
};

// 1 to 128 characters, none of them a control, directional, embedding, isolate or BOM mark.
bool label_is_displayable(std::string_view label);
// Displayable and at most 53 characters.
bool label_is_signable(std::string_view label);
// The XEdDSA signature over the label in standard base64, or none for a key that is not 32
// bytes, a label that may not be signed, or a refusal of the library.
std::optional<std::string> sign_label(std::span<const std::uint8_t> private_key,
                                      std::string_view label);
// Accepts the library's XEdDSA signatures in both sign-bit conventions.
bool verify_with(const session::SignalProtocol& protocol, std::span<const std::uint8_t> ed_key,
                 std::string_view label, std::string_view signature);
// One verdict per check, in order, worked out on the blocking pool (all false when the pool or
// the library context fails).
rt::Task<std::vector<bool>> verify_each(std::vector<LabelCheck> checks);
// The device ids whose label verified.
rt::Task<std::set<std::uint32_t>> verify_labels(std::vector<LabelCheck> checks);

}  // namespace tessarin_crypto::omemo::label
