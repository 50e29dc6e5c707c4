#pragma once

// The stored form of secrets (account passwords, fast-authentication tokens): the standard
// Base64 text, "=" padded, of a random 16-byte initialisation vector followed by the AES-CFB8
// ciphertext (8-bit cipher feedback) of the secret's UTF-8 bytes padded by PKCS#7. Part of
// tessarin_data::db::account.
//
// The AES key is made from a key text: one of fewer than 32 bytes is padded by PKCS#7 to the
// next multiple of 16 bytes (AES-128 or AES-256), a longer one is cut to its first 32 bytes.
// The database's own rows use the key text of the storedPasswordKey setting. A wrong key is not
// detected as such: it shows as a bad padding byte or bad UTF-8, or gives wrong text.
//
// Every function is synchronous, keeps no state and may run on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin_data::db::account {

// A copy of the bytes followed by k bytes of value k, k = 16 - (size mod 16): 1 to 16 bytes.
std::string pkcs7_pad(std::string_view bytes);

// The AES key bytes of a key text (see above): 16 or 32 bytes.
std::string key_bytes(std::string_view key_text);

// Decrypts `data` in place with AES-CFB8 under `key` and `iv`; AES-128, AES-192 or AES-256 by
// a key of 16, 24 or 32 bytes. Any other key length fails with "Invalid Length" and leaves the
// data untouched.
base::Result<void> run_cipher_dec(std::string_view key, const std::array<std::uint8_t, 16>& iv,
                                  std::string& data);

// The stored form of a secret under the storedPasswordKey setting, with a new random vector.
base::Result<std::string> encrypt_password(std::string_view secret);

// The secret of a stored form under the storedPasswordKey setting. Errors: "base64 decode: "
// and the decoder's message (the text must be canonical padded Base64), "ciphertext too short"
// (16 bytes or fewer), "invalid padding byte " and the last decrypted byte (0 or above 16 or
// above the length; the bytes before it are not checked), "utf8: " and the position of the
// first bad sequence.
base::Result<std::string> decrypt_password(std::string_view stored);

// The secret of a stored form written by another client under the key text `key`: the empty
// text gives the empty text; white space around the Base64 text is ignored; fewer than 16
// decoded bytes fail with "sat ciphertext too short" and exactly 16 with "empty"; otherwise
// as decrypt_password.
base::Result<std::string> sat_block_cipher_decrypt(std::string_view key, std::string_view stored);

}  // namespace tessarin_data::db::account
