#pragma once

// Whole-file encryption of peer-to-peer transfers: one fresh AES-128-GCM key and nonce per
// file, the output being the ciphertext followed by the 16-byte tag (no header, no associated
// data, no chunking). The key and nonce travel to the peer wrapped with OMEMO.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessarin_crypto/secret.hpp"

namespace tessarin_crypto::transport {

using Bytes = std::vector<std::uint8_t>;

struct TransportKey {
  std::array<std::uint8_t, 16> bytes{};
  ~TransportKey() { secret::wipe(bytes.data(), bytes.size()); }
};
struct TransportIv {
  std::array<std::uint8_t, 12> bytes{};
};

inline constexpr std::size_t kMaxPlaintext = 268435456;  // 256 MiB
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + kTagSize;

struct TransportCryptoError {
  struct PlaintextTooLarge {
    std::size_t len = 0;
    std::size_t max = 0;
  };
  struct CiphertextTooLarge {
    std::size_t len = 0;
    std::size_t max = 0;
  };
  struct CiphertextTooShort {
    std::size_t len = 0;
    std::size_t min = 0;
  };
  struct EncryptionFailed {};
  struct AuthenticationFailed {};
  std::variant<PlaintextTooLarge, CiphertextTooLarge, CiphertextTooShort, EncryptionFailed,
               AuthenticationFailed>
      value;

  std::string to_string() const;
  // The variant's name and fields, for logs and test output.
  std::string debug() const;
};

struct EncryptedFile {
  Bytes data;
  TransportKey key;
  TransportIv iv;
};

template <class T>
using TransportResult = std::expected<T, TransportCryptoError>;

TransportResult<EncryptedFile> encrypt_file(std::span<const std::uint8_t> plaintext);
TransportResult<Bytes> decrypt_file(const TransportKey& key, const TransportIv& iv,
                                    std::span<const std::uint8_t> encrypted);

}  // namespace tessarin_crypto::transport
