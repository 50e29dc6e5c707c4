#pragma once

// Repairs of key records that came from another client.

#include <cstdint>
#include <optional>
#include <span>

#include "tessarin_crypto/secret.hpp"

namespace tessarin_crypto::omemo::import {

// A serialized prekey or signed prekey record (id varint, 33-byte public key, 32-byte private
// key, in the library's field order) with its Curve25519 private key clamped; none when the
// record is not in that layout. The copy has the input's length and differs in at most two bytes.
std::optional<secret::SecretBytes> clamp_record_private(std::span<const std::uint8_t> record);

}  // namespace tessarin_crypto::omemo::import
