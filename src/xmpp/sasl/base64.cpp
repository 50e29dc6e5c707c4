/*
 * Converts between raw bytes and padded base64 with OpenSSL's block functions, which handle a
 * whole buffer in one call. The decoder checks length, white space and padding itself before it
 * calls OpenSSL.
 */
#include "xmpp/sasl/base64.hpp"

#include <openssl/evp.h>

namespace xmpp::sasl {

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a final NUL.
  // For 4 bytes that is 4 * 2 + 1 = 9, which the resize cuts to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text == "=") return std::string();
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    // EVP_DecodeBlock skips white space at the ends; SASL data has none anywhere.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::nullopt;
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // An "=" left of the padding is refused, as in "ab=c" or "a===".
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  // "TQ==" gets 3 bytes here and keeps 3 - 2 = 1.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes the padding stands for as zeros.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace xmpp::sasl
