#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "tessarin_proto/engine/upload.hpp"

namespace {
namespace upload_aesgcm_test {

namespace upload = tessarin_proto::engine::upload;
using Bytes = std::vector<std::uint8_t>;

// AES-256-GCM as a sender encrypts media: ciphertext, then the 16-byte tag.
Bytes seal(const Bytes& plain, const Bytes& key, const Bytes& iv) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int written = 0;
  int final_written = 0;
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(context, out.data() + written, &final_written);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(context);
  return out;
}

Bytes counting(std::size_t length, std::uint8_t start = 0) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7);
  return bytes;
}

TEST(UploadAesgcm, ParsesTheAddressAndRefusesWhatIsNotOne) {
  const std::string iv12(24, 'a');
  const std::string key(64, 'B');
  auto parsed = upload::parse_aesgcm_url("aesgcm://host.example/f/x.jpg#" + iv12 + key);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->https_url, "https://host.example/f/x.jpg");
  EXPECT_EQ(parsed->iv, Bytes(12, 0xaa));
  EXPECT_EQ(parsed->key, Bytes(32, 0xbb));
  auto with_16 = upload::parse_aesgcm_url("aesgcm://h/x#" + std::string(32, '0') + key);
  ASSERT_TRUE(with_16);
  EXPECT_EQ(with_16->iv.size(), 16u);

  struct ParseCase {
    std::string url;
    std::string error;
  };
  const ParseCase cases[] = {
      {"https://h/x#" + iv12 + key, "not an aesgcm:// url"},
      {"AESGCM://h/x#" + iv12 + key, "not an aesgcm:// url"},
      {"aesgcm://h/x", "aesgcm url missing key fragment"},
      {"aesgcm://h/x#" + iv12 + key + "0", "aesgcm fragment is not valid hex"},
      {"aesgcm://h/x#" + iv12 + std::string(63, 'b') + "g", "aesgcm fragment is not valid hex"},
      {"aesgcm://h/x#" + key, "aesgcm fragment has unexpected length: 32 bytes"},
  };
  for (const auto& c : cases) {
    auto refused = upload::parse_aesgcm_url(c.url);
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(refused.error().to_string(), c.error) << c.url;
  }
}

TEST(UploadAesgcm, DecryptsInAnyPiecesOnlyWithItsTag) {
  const Bytes key = counting(32, 1);
  for (std::size_t iv_length : {12u, 16u}) {
    const Bytes iv = counting(iv_length, 9);
    const Bytes plain = counting(1000, 3);
    const Bytes sealed = seal(plain, key, iv);
    EXPECT_EQ(upload::decrypt_media(sealed, key, iv).value(), plain);
    // However the body arrives, the plaintext is the same.
    for (std::size_t piece : {1u, 7u, 16u, 17u, 999u}) {
      auto decryptor = upload::MediaDecryptor::start(key, iv).value();
      Bytes out;
      for (std::size_t at = 0; at < sealed.size(); at += piece) {
        const std::size_t length = std::min(piece, sealed.size() - at);
        ASSERT_TRUE(decryptor.update(std::span(sealed).subspan(at, length), out));
        // The tag is never given out as data.
        EXPECT_LE(out.size(), plain.size());
      }
      EXPECT_TRUE(decryptor.finish()) << iv_length << " " << piece;
      EXPECT_EQ(out, plain) << iv_length << " " << piece;
    }
  }

  const Bytes iv = counting(12, 9);
  const Bytes plain = counting(100);
  Bytes flipped = seal(plain, key, iv);
  flipped[40] ^= 1;
  const Bytes sealed = seal(plain, key, iv);
  const Bytes untagged(sealed.begin(), sealed.end() - 16);
  struct RefusedCase {
    const char* what;
    Bytes data;
    Bytes key;
    Bytes iv;
    std::string error;
  };
  const std::string failed = "AES-GCM media decryption failed (bad key/iv or corrupt data)";
  const RefusedCase cases[] = {
      {"flipped byte", flipped, key, iv, failed},
      {"no tag", untagged, key, iv, failed},
      {"shorter than a tag", Bytes(15, 1), key, iv, failed},
      {"wrong key", seal(plain, key, iv), counting(32, 2), iv, failed},
      {"short key", seal(plain, key, iv), Bytes(16, 0), iv, "aesgcm key must be 32 bytes, got 16"},
      {"odd iv", seal(plain, key, iv), key, Bytes(8, 0), "aesgcm iv must be 12 or 16 bytes, got 8"},
  };
  for (const auto& c : cases) {
    auto refused = upload::decrypt_media(c.data, c.key, c.iv);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().to_string(), c.error) << c.what;
  }
}

}  // namespace upload_aesgcm_test
}  // namespace
