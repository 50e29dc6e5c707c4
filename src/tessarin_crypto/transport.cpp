/*
 * Seals and opens whole files in memory with AES-128-GCM, and turns failures into typed errors
 * with two text forms. Sealing draws a new key and IV on each call and returns them beside the
 * data; opening needs that same pair. Both directions check sizes before the cipher runs.
 */
#include "tessarin_crypto/transport.hpp"

#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"

namespace tessarin_crypto::transport {

namespace {

// Merges several lambdas into one visitor. The using declaration brings every base's call operator
// into one overload set; without it the call would be ambiguous. An alternative that no lambda
// accepts fails to compile.
template <class... F>
struct TransportOverload : F... {
  using F::operator()...;
};

}  // namespace

std::string TransportCryptoError::to_string() const {
  // std::visit needs one return type from all branches, hence the explicit std::string around the
  // plain literals.
  return std::visit(
      TransportOverload{
          [](const PlaintextTooLarge& e) {
            return "plaintext is " + std::to_string(e.len) + " bytes; maximum is " +
                   std::to_string(e.max);
          },
          [](const CiphertextTooLarge& e) {
            return "ciphertext and tag are " + std::to_string(e.len) + " bytes; maximum is " +
                   std::to_string(e.max);
          },
          [](const CiphertextTooShort& e) {
            return "ciphertext and tag are " + std::to_string(e.len) + " bytes; minimum is " +
                   std::to_string(e.min);
          },
          [](const EncryptionFailed&) { return std::string("AES-128-GCM encryption failed"); },
          [](const AuthenticationFailed&) {
            return std::string("AES-128-GCM authentication or decryption failed");
          }},
      value);
}

std::string TransportCryptoError::debug() const {
  return std::visit(
      TransportOverload{
          [](const PlaintextTooLarge& e) {
            return "PlaintextTooLarge { len: " + std::to_string(e.len) +
                   ", max: " + std::to_string(e.max) + " }";
          },
          [](const CiphertextTooLarge& e) {
            return "CiphertextTooLarge { len: " + std::to_string(e.len) +
                   ", max: " + std::to_string(e.max) + " }";
          },
          [](const CiphertextTooShort& e) {
            return "CiphertextTooShort { len: " + std::to_string(e.len) +
                   ", min: " + std::to_string(e.min) + " }";
          },
          [](const EncryptionFailed&) { return std::string("EncryptionFailed"); },
          [](const AuthenticationFailed&) { return std::string("AuthenticationFailed"); }},
      value);
}

TransportResult<EncryptedFile> encrypt_file(std::span<const std::uint8_t> plaintext) {
  EncryptedFile file;
  // If either draw fails, the call stops here, so no file is sealed with the zero-initialised key
  // or IV.
  if (!omemo::crypto::random_bytes(file.key.bytes) || !omemo::crypto::random_bytes(file.iv.bytes)) {
    return std::unexpected(TransportCryptoError{TransportCryptoError::EncryptionFailed{}});
  }
  if (plaintext.size() > kMaxPlaintext) {
    return std::unexpected(TransportCryptoError{
        TransportCryptoError::PlaintextTooLarge{plaintext.size(), kMaxPlaintext}});
  }
  auto sealed = omemo::protocol::aes128_gcm_seal(file.key.bytes, file.iv.bytes, plaintext);
  if (!sealed) {
    return std::unexpected(TransportCryptoError{TransportCryptoError::EncryptionFailed{}});
  }
  file.data = std::move(*sealed);
  // TransportKey declares a destructor and so has no implicit move: the result receives a copy of
  // the key, and the local one is wiped on return.
  return file;
}

TransportResult<Bytes> decrypt_file(const TransportKey& key, const TransportIv& iv,
                                    std::span<const std::uint8_t> encrypted) {
  // Exactly 16 bytes passes, being the tag of an empty plaintext; 15 is rejected.
  if (encrypted.size() < kTagSize) {
    return std::unexpected(
        TransportCryptoError{TransportCryptoError::CiphertextTooShort{encrypted.size(), kTagSize}});
  }
  // The limit includes the tag: 268435456 + 16 = 268435472 bytes, so the largest output of
  // encrypt_file is still accepted.
  if (encrypted.size() > kMaxCiphertext) {
    return std::unexpected(TransportCryptoError{
        TransportCryptoError::CiphertextTooLarge{encrypted.size(), kMaxCiphertext}});
  }
  auto opened = omemo::protocol::aes128_gcm_open(key.bytes, iv.bytes, encrypted);
  if (!opened) {
    return std::unexpected(TransportCryptoError{TransportCryptoError::AuthenticationFailed{}});
  }
  // The explicit move avoids copying the whole plaintext, since *opened is not a local variable
  // that return would move by itself.
  return std::move(*opened);
}

}  // namespace tessarin_crypto::transport
