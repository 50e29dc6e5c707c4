#pragma once

// The OpenSSL primitives the SASL mechanisms are made of.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xmpp::sasl {

enum class Hash : std::uint8_t { Sha1, Sha256, Sha512 };

std::string digest(Hash hash, std::string_view data);
std::string hmac(Hash hash, std::string_view key, std::string_view data);
// PBKDF2 with HMAC of `hash`, as long as the hash's output.
std::string pbkdf2(Hash hash, std::string_view password, std::string_view salt,
                   std::uint32_t iterations);
std::string random_bytes(std::size_t n);
// Compares two secrets in time that does not depend on where they differ.
bool equal_secrets(std::string_view a, std::string_view b);

}  // namespace xmpp::sasl
