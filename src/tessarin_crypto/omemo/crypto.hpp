#pragma once

// The crypto provider that libomemo-c runs on (random bytes, HMAC-SHA256, SHA-512, AES in CBC
// and CTR modes, all on OpenSSL's EVP interface), and the maps between the Montgomery
// (Curve25519) and twisted Edwards (Ed25519) forms of a public key, with point validation.
//
// The callbacks follow the library's slot signatures: 0 on success, -1 on failure; a result
// buffer is a new signal_buffer stored through the output pointer, which a failure leaves
// untouched. The user-data argument is ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <signal_protocol.h>

namespace tessarin_crypto::omemo::crypto {

// Library cipher numbers.
inline constexpr int kCipherAesCtr = SG_CIPHER_AES_CTR_NOPADDING;
inline constexpr int kCipherAesCbc = SG_CIPHER_AES_CBC_PKCS5;

int random_func(std::uint8_t* data, std::size_t len, void* user_data);
int hmac_sha256_init_func(void** hmac_context, const std::uint8_t* key, std::size_t key_len,
                          void* user_data);
int hmac_sha256_update_func(void* hmac_context, const std::uint8_t* data, std::size_t data_len,
                            void* user_data);
int hmac_sha256_final_func(void* hmac_context, signal_buffer** output, void* user_data);
void hmac_sha256_cleanup_func(void* hmac_context, void* user_data);
int sha512_digest_init_func(void** digest_context, void* user_data);
int sha512_digest_update_func(void* digest_context, const std::uint8_t* data, std::size_t data_len,
                              void* user_data);
int sha512_digest_final_func(void* digest_context, signal_buffer** output, void* user_data);
void sha512_digest_cleanup_func(void* digest_context, void* user_data);
int encrypt_func(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* iv, std::size_t iv_len, const std::uint8_t* plaintext,
                 std::size_t plaintext_len, void* user_data);
int decrypt_func(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* iv, std::size_t iv_len, const std::uint8_t* ciphertext,
                 std::size_t ciphertext_len, void* user_data);

// A provider record with every slot filled and a null user-data pointer.
signal_crypto_provider make_provider();

// Fills `out` from the calling thread's cryptographically secure generator; false when the
// generator fails.
bool random_bytes(std::span<std::uint8_t> out);
// A uniformly drawn number below `bound` (bound > 0) from the same generator.
std::optional<std::uint32_t> random_below(std::uint32_t bound);

using Key32 = std::array<std::uint8_t, 32>;

// The Ed25519 compressed point y || sign of a Curve25519 u-coordinate: y = (u - 1) / (u + 1).
// None when u is not below the field prime, is not the coordinate of a point on the curve
// (u^3 + 486662 u^2 + u must be a square), or is -1 (no Edwards image).
std::optional<Key32> montgomery_to_edwards(std::span<const std::uint8_t> u, bool sign_bit);
// The Curve25519 u-coordinate of a compressed Ed25519 point: u = (1 + y) / (1 - y). None when
// the input is not 32 bytes, y is not below the prime, the point is not on the curve (x^2 has
// no root), the sign bit is set for x = 0, or y = 1 (the neutral element, no Montgomery image).
std::optional<Key32> edwards_to_montgomery(std::span<const std::uint8_t> point);

}  // namespace tessarin_crypto::omemo::crypto
