/*
 * Zeroes memory through OpenSSL; a null pointer or zero size, as an empty buffer may give, is
 * skipped.
 */
#include "tessarin_crypto/secret.hpp"

#include <openssl/crypto.h>

namespace tessarin_crypto::secret {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace tessarin_crypto::secret
