/*
 * Encrypts and decrypts stored secrets with AES in CFB8 mode. A stored value is Base64 over a
 * 16-byte vector followed by the ciphertext of the padded secret. Encryption pads, runs the cipher
 * and encodes; decryption undoes these steps in reverse order and then checks that the result is
 * UTF-8. Both directions derive the AES key from the key text through key_bytes, so a change there
 * makes existing values unreadable. The sat variant shares the decryption path but takes its key
 * from the caller and treats empty input differently.
 */
#include "tessarin_data/db/account_cipher.hpp"

#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/settings.hpp"

namespace tessarin_data::db::account {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kMaxKey = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  const char* found = std::strchr(kAlphabet, c);
  // strchr also finds the terminating zero, so without the explicit test a NUL byte would decode
  // as 64.
  return c != '\0' && found ? static_cast<int>(found - kAlphabet) : -1;
}

// Canonical standard Base64 only: whole groups of four, "=" only as the padding of the last
// group, and zero bits where the last character carries no data.
base::Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return base::fail(fmt::format("invalid length {}", text.size()));
  }
  std::size_t padding = 0;
  // At most two "=" count as padding. In "A===" the third one remains among the digits and is
  // rejected as an invalid byte at offset 1.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::size_t digits = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) {
      return base::fail(fmt::format("invalid byte {} at offset {}",
                                    static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
    // Four digits fill 24 bits, which leave as three bytes, and the accumulator then restarts.
    // Without padding the loop therefore ends with it at zero.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
    }
  }
  // Three leftover digits hold 18 bits for two bytes, leaving 2 unused; two digits hold 12 bits
  // for one byte, leaving 4. "QQ==" gives 16 * 64 + 16 = 1040, whose low four bits are zero, and
  // 1040 >> 4 is 65, "A". "QR==" gives 1041 and is refused, so one byte string has only one
  // accepted spelling.
  const std::uint32_t unused = padding == 1 ? 0x3 : 0xf;
  if (padding != 0 && (bits & unused) != 0) {
    return base::fail(fmt::format("invalid last symbol {} at offset {}",
                                  static_cast<unsigned>(text[digits - 1]), digits - 1));
  }
  if (padding == 1) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (padding == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  }
  return out;
}

const EVP_CIPHER* cfb8_cipher(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cfb8();
    case 24:
      return EVP_aes_192_cfb8();
    case 32:
      return EVP_aes_256_cfb8();
    default:
      return nullptr;
  }
}

// Encrypts or decrypts `data` in place.
base::Result<void> run_cfb8(std::string_view key, const std::uint8_t* iv, std::string& data,
                            bool encrypt) {
  const EVP_CIPHER* cipher = cfb8_cipher(key.size());
  // The null cipher must be caught here, because EVP_CipherInit_ex takes a null cipher to mean
  // that one was set earlier.
  if (!cipher) return base::fail("Invalid Length");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int written = 0;
  if (!context ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()), iv,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(context.get(), bytes, &written, bytes, static_cast<int>(data.size())) != 1) {
    return base::fail("AES-CFB8 failed");
  }
  return base::ok();
}

std::optional<std::size_t> first_bad_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const base::Scalar scalar = base::decode_scalar(text.substr(at));
    // A byte that begins no well-formed sequence decodes as a one-byte U+FFFD.
    if (scalar.value == U'\uFFFD' && scalar.length == 1) return at;
    at += scalar.length;
  }
  return std::nullopt;
}

// The text must not be empty, since back() reads its last byte; both callers rule that out
// beforehand.
base::Result<std::string> unpad_utf8(std::string plain) {
  const auto last = static_cast<unsigned>(static_cast<unsigned char>(plain.back()));
  // Padding adds 1 to 16 bytes, so other counts are invalid. CFB8 data may be shorter than a
  // block, so the count is also held against the size; otherwise the subtraction below would wrap
  // around.
  if (last == 0 || last > kBlock || last > plain.size()) {
    return base::fail(fmt::format("invalid padding byte {}", last));
  }
  plain.resize(plain.size() - last);
  if (auto bad = first_bad_utf8(plain)) {
    return base::fail(fmt::format("invalid utf-8 sequence from index {}", *bad)).context("utf8");
  }
  return plain;
}

// Decodes, splits off the vector and decrypts. `min_size` is the least decoded size that
// holds a vector.
base::Result<std::string> decrypt_stored(std::string_view key_text, std::string_view stored,
                                         std::size_t min_size, const char* too_short) {
  // min_size must be at least 16, because the copy of the vector below reads that many bytes
  // unconditionally.
  auto decoded = base64_decode(stored);
  if (!decoded) return std::move(decoded.error()).context("base64 decode");
  if (decoded->size() < min_size) return base::fail(too_short);
  std::array<std::uint8_t, kBlock> iv;
  std::memcpy(iv.data(), decoded->data(), kBlock);
  std::string data = decoded->substr(kBlock);
  if (auto ran = run_cipher_dec(key_bytes(key_text), iv, data); !ran) return ran.error();
  return data;
}

}  // namespace

std::string pkcs7_pad(std::string_view bytes) {
  // Ranges from 1 to 16 and is never 0: 3 bytes get 13 more, and 16 bytes get a whole extra block.
  // The last byte thus always states how much to remove.
  const std::size_t k = kBlock - bytes.size() % kBlock;
  std::string out(bytes);
  out.append(k, static_cast<char>(k));
  return out;
}

std::string key_bytes(std::string_view key_text) {
  // Key texts of 0 to 15 bytes are padded to 16 and give AES-128; 16 to 31 bytes are padded to 32
  // and give AES-256. Longer ones are cut to their first 32 bytes, so the result always has a
  // length cfb8_cipher accepts.
  if (key_text.size() >= kMaxKey) return std::string(key_text.substr(0, kMaxKey));
  return pkcs7_pad(key_text);
}

// Takes the key as raw bytes, without key_bytes, so the caller must supply 16, 24 or 32 of them;
// other lengths fail with "Invalid Length".
base::Result<void> run_cipher_dec(std::string_view key, const std::array<std::uint8_t, 16>& iv,
                                  std::string& data) {
  return run_cfb8(key, iv.data(), data, false);
}

base::Result<std::string> encrypt_password(std::string_view secret) {
  std::array<std::uint8_t, kBlock> iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return base::fail("random generator failed");
  }
  std::string data = pkcs7_pad(secret);
  if (auto ran = run_cfb8(key_bytes(tessarin_core::settings::stored_password_key()), iv.data(),
                          data, true);
      !ran) {
    return ran.error();
  }
  // The vector is needed for decryption and travels in front of the data. A 3-byte secret becomes
  // 16 + 16 = 32 bytes, or 44 Base64 characters.
  return base::base64::encode(std::string(iv.begin(), iv.end()) + data);
}

base::Result<std::string> decrypt_password(std::string_view stored) {
  // One byte beyond the vector is the minimum, which gives unpad_utf8 its last byte to read.
  auto plain = decrypt_stored(tessarin_core::settings::stored_password_key(), stored, kBlock + 1,
                              "ciphertext too short");
  if (!plain) return plain;
  return unpad_utf8(std::move(*plain));
}

base::Result<std::string> sat_block_cipher_decrypt(std::string_view key, std::string_view stored) {
  // Tested before trimming, so only a truly empty value yields an empty result; one that is empty
  // after trimming fails as too short.
  if (stored.empty()) return std::string();
  auto plain =
      decrypt_stored(key, base::trim_white_space(stored), kBlock, "sat ciphertext too short");
  if (!plain) return plain;
  // The minimum here is the vector alone, so no data may remain after it. This check reports that
  // case and protects unpad_utf8 from an empty string.
  if (plain->empty()) return base::fail("empty");
  return unpad_utf8(std::move(*plain));
}

}  // namespace tessarin_data::db::account
