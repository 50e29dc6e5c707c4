/*
 * These tests encrypt byte buffers with encrypt_file and feed the returned key, IV and data to
 * decrypt_file, intact or altered. They fix the layout of the data (ciphertext as long as the
 * plaintext, plus 16 bytes of tag), the size limits on both sides and the exact error texts. Each
 * test makes its own files, so none depends on another's result.
 */
#include "tessarin_crypto/transport.hpp"

#include <gtest/gtest.h>

namespace {
namespace transport_test {

using namespace tessarin_crypto::transport;

TEST(TransportFile, EmptyFileIsOnlyTheTag) {
  auto file = encrypt_file({});
  ASSERT_TRUE(file) << file.error().to_string();
  // Zero bytes of plaintext leave only the 16-byte tag, and that tag is still checked on the way
  // back.
  EXPECT_EQ(file->data.size(), 16u);
  auto back = decrypt_file(file->key, file->iv, file->data);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->empty());
}

TEST(TransportFile, EveryChangeFailsAuthentication) {
  const Bytes plain(100, 0x33);
  auto file = encrypt_file(plain);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->data.size(), 116u);
  // An assertion, because the failures below prove nothing unless the untouched data decrypts
  // first.
  ASSERT_EQ(decrypt_file(file->key, file->iv, file->data), plain);
  // Offsets 0 to 99 hit the ciphertext and 100 to 115 the tag. Each round starts from a fresh
  // copy, so exactly one bit differs.
  for (std::size_t i = 0; i < file->data.size(); ++i) {
    Bytes changed = file->data;
    changed[i] ^= 0x01;
    auto result = decrypt_file(file->key, file->iv, changed);
    ASSERT_FALSE(result) << i;
    EXPECT_EQ(result.error().to_string(), "AES-128-GCM authentication or decryption failed");
  }
  TransportIv other = file->iv;
  other.bytes[0] ^= 0x01;
  auto wrong_iv = decrypt_file(file->key, other, file->data);
  ASSERT_FALSE(wrong_iv);
  EXPECT_EQ(wrong_iv.error().debug(), "AuthenticationFailed");
}

TEST(TransportFile, TwoEncryptionsDiffer) {
  const Bytes plain(64, 0x01);
  auto a = encrypt_file(plain);
  auto b = encrypt_file(plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key.bytes, b->key.bytes);
  EXPECT_NE(a->iv.bytes, b->iv.bytes);
  EXPECT_NE(a->data, b->data);
}

TEST(TransportFile, SizeLimits) {
  {
    // The inner scope frees these buffers of about 256 MiB before the short-input check.
    Bytes largest(kMaxPlaintext, 0);
    auto file = encrypt_file(largest);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->data.size(), kMaxCiphertext);
    largest.push_back(0);
    auto too_large = encrypt_file(largest);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(), "plaintext is 268435457 bytes; maximum is 268435456");
    EXPECT_EQ(too_large.error().debug(), "PlaintextTooLarge { len: 268435457, max: 268435456 }");
    // The largest file still authenticates; one byte more is refused before any decryption.
    auto back = decrypt_file(file->key, file->iv, file->data);
    ASSERT_TRUE(back) << back.error().to_string();
    // The extra byte would break authentication too, so the size message shows that the length is
    // checked first.
    file->data.push_back(0);
    auto long_input = decrypt_file(file->key, file->iv, file->data);
    ASSERT_FALSE(long_input);
    EXPECT_EQ(long_input.error().to_string(),
              "ciphertext and tag are 268435473 bytes; maximum is 268435472");
  }
  const TransportKey key;
  const TransportIv iv;
  // 15 bytes is one less than the tag alone needs.
  auto short_input = decrypt_file(key, iv, Bytes(15, 0));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().to_string(), "ciphertext and tag are 15 bytes; minimum is 16");
  EXPECT_EQ(short_input.error().debug(), "CiphertextTooShort { len: 15, min: 16 }");
}

}  // namespace transport_test
}  // namespace
