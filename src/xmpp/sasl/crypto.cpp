/*
 * Wraps OpenSSL's one-shot hash, HMAC, PBKDF2, random and comparison calls so that callers work
 * with string buffers and a Hash value. Results are raw bytes, not hex, and may contain NULs, so
 * their length must travel with them.
 */
#include "xmpp/sasl/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace xmpp::sasl {

namespace {

const EVP_MD* message_digest(Hash hash) {
  switch (hash) {
    case Hash::Sha1:
      return EVP_sha1();
    case Hash::Sha256:
      return EVP_sha256();
    case Hash::Sha512:
      return EVP_sha512();
  }
  // Reached only by a value that is none of the enumerators.
  return EVP_sha256();
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string digest(Hash hash, std::string_view data) {
  // EVP_MAX_MD_SIZE has room for the longest digest; len then tells how much was filled, such as
  // 20 bytes for SHA-1.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, message_digest(hash), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(Hash hash, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(message_digest(hash), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string pbkdf2(Hash hash, std::string_view password, std::string_view salt,
                   std::uint32_t iterations) {
  const EVP_MD* md = message_digest(hash);
  // One hash length of output (20, 32 or 64 bytes) is a single PBKDF2 block, the size SCRAM needs
  // for its salted password.
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                    static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

bool equal_secrets(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both buffers, so the lengths must be found equal
  // first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace xmpp::sasl
