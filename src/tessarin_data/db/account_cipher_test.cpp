#include "tessarin_data/db/account_cipher.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>
#include <string>

#include "tessarin_core/test_support.hpp"

namespace tessarin_data::db::account {
namespace {
namespace account_cipher_test {

using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

// Made with the OpenSSL command line, independently of this code. The vector is the bytes 00 to
// 0f; the key is the key text padded by PKCS#7 (or cut to 32 bytes), the plaintext padded too:
//   openssl enc -aes-256-cfb8 -nopad -iv 000102030405060708090a0b0c0d0e0f
//     -K 71756172747a2d6c616e7465726e2d30390f0f0f0f0f0f0f0f0f0f0f0f0f0f0f
// over "p\xc3\xa4ssw\xc3\xb6rd!" and five bytes 05, then Base64 of vector and ciphertext.
constexpr const char* kStoredUnderDefaultKey = "AAECAwQFBgcICQoLDA0OD0/l7wzXdHJ1rIOfSbmnTGw=";
constexpr const char* kSecret = "p\xc3\xa4ssw\xc3\xb6rd!";
// "abc" under the 10-byte key text "short-key!" (AES-128, -aes-128-cfb8).
constexpr const char* kStoredUnderShortKey = "AAECAwQFBgcICQoLDA0ODy+2ulwojlzINaaXbqVIPA0=";
// "abc" under the first 32 bytes of a 40-byte key text (AES-256).
constexpr const char* kLongKey = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
constexpr const char* kStoredUnderLongKey = "AAECAwQFBgcICQoLDA0OD0tuQXH5ZfAWNbXxcNlR9r0=";

std::string decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - std::count(text.begin(), text.end(), '='));
  return out;
}

std::string encode(const std::string& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The fixture with its last ciphertext byte changed so that the last decrypted byte becomes
// `last`: in CFB8 the last byte's key stream depends only on the bytes before it.
std::string with_last_plain_byte(unsigned char last) {
  std::string bytes = decode(kStoredUnderDefaultKey);
  bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) ^ 0x05 ^ last);
  return encode(bytes);
}

class CipherTest : public ::testing::Test {
 protected:
  CipherTest() { env_.set("XDG_CONFIG_HOME", dir_.path().string()); }
  void set_key(const std::string& key) {
    write_text(dir_ / "vuzedid-tessarin" / "settings.conf",
               "[General]\nstoredPasswordKey=" + key + "\n");
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(CipherTest, DecryptsAValueMadeByAnIndependentImplementation) {
  EXPECT_EQ(decrypt_password(kStoredUnderDefaultKey).value(), kSecret);
  EXPECT_EQ(sat_block_cipher_decrypt("short-key!", kStoredUnderShortKey).value(), "abc");
  EXPECT_EQ(sat_block_cipher_decrypt(kLongKey, kStoredUnderLongKey).value(), "abc");
}

TEST_F(CipherTest, RoundTripsWithAFreshVectorEachTime) {
  for (const std::string secret :
       {"", "fifteen bytes!!", "sixteen bytes!!!", "seventeen bytes!!", "\xe2\x82\xac uro"}) {
    auto stored = encrypt_password(secret);
    ASSERT_TRUE(stored.has_value());
    const std::size_t raw = 16 + 16 * (secret.size() / 16 + 1);
    EXPECT_EQ(stored->size(), (raw + 2) / 3 * 4) << secret;
    EXPECT_EQ(decrypt_password(*stored).value(), secret);
    EXPECT_NE(encrypt_password(secret).value(), *stored);
  }
  const std::string empty = encrypt_password("").value();
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.back(), '=');
  EXPECT_NE(empty[42], '=');
}

TEST_F(CipherTest, RefusesMalformedStoredForms) {
  struct Case {
    std::string stored;
    std::string error;
  };
  const std::string sixteen = encode(std::string(16, 'x'));
  const std::string empty_secret = encrypt_password("").value();
  const Case cases[] = {
      {"", "ciphertext too short"},
      {sixteen, "ciphertext too short"},
      {empty_secret.substr(0, 43), "base64 decode: invalid length 43"},
      {std::string(kStoredUnderDefaultKey) + "\n", "base64 decode: invalid length 45"},
      // "=" padding present, but the last character's unused bits are not zero.
      {"AAECAwQFBgcICQoLDA0OD0/l7wzXdHJ1rIOfSbmnTGx=",
       "base64 decode: invalid last symbol 120 at offset 42"},
      {"AAECAwQFBgcICQoLDA0OD0/l7wzXdHJ1rIOf bmnTGw=",
       "base64 decode: invalid byte 32 at offset 36"},
      {with_last_plain_byte(17), "invalid padding byte 17"},
      {with_last_plain_byte(0), "invalid padding byte 0"},
      // Cuts "p\xc3\xa4..." after its first two bytes.
      {with_last_plain_byte(14), "utf8: invalid utf-8 sequence from index 1"},
  };
  for (const Case& c : cases) {
    auto result = decrypt_password(c.stored);
    ASSERT_FALSE(result.has_value()) << c.stored;
    EXPECT_EQ(result.error().to_string(), c.error) << c.stored;
  }
}

TEST_F(CipherTest, ChecksOnlyTheLastPaddingByte) {
  // The last byte says 3 while the two before it are 5: three bytes are dropped.
  EXPECT_EQ(decrypt_password(with_last_plain_byte(3)).value(), std::string(kSecret) + "\x05\x05");
}

TEST_F(CipherTest, KeyTextsArePaddedOrCut) {
  EXPECT_EQ(key_bytes("quartz-lantern-09"), "quartz-lantern-09" + std::string(15, '\x0f'));
  EXPECT_EQ(key_bytes("short-key!"), "short-key!" + std::string(6, '\x06'));
  EXPECT_EQ(key_bytes(std::string(16, 'k')), std::string(16, 'k') + std::string(16, '\x10'));
  EXPECT_EQ(key_bytes(kLongKey), std::string(kLongKey).substr(0, 32));

  std::string data = "unchanged";
  std::array<std::uint8_t, 16> iv{};
  auto refused = run_cipher_dec(std::string(20, 'k'), iv, data);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Invalid Length");
  EXPECT_EQ(data, "unchanged");
  EXPECT_TRUE(run_cipher_dec(std::string(24, 'k'), iv, data).has_value());

  EXPECT_EQ(pkcs7_pad(""), std::string(16, '\x10'));
  EXPECT_EQ(pkcs7_pad("abc"), "abc" + std::string(13, '\x0d'));
}

TEST_F(CipherTest, TheKeySettingChangesTheKeyAndLongKeysAreCut) {
  set_key(kLongKey);
  EXPECT_EQ(decrypt_password(kStoredUnderLongKey).value(), "abc");
  auto stored = encrypt_password(kSecret);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(decrypt_password(*stored).value(), kSecret);
  auto under_other_key = decrypt_password(kStoredUnderDefaultKey);
  EXPECT_TRUE(!under_other_key.has_value() || *under_other_key != kSecret);
}

TEST_F(CipherTest, ForeignStoredFormsAllowSurroundingWhiteSpaceAndSayWhatIsMissing) {
  EXPECT_EQ(sat_block_cipher_decrypt("short-key!", "").value(), "");
  EXPECT_EQ(
      sat_block_cipher_decrypt("short-key!", std::string(kStoredUnderShortKey) + "\n").value(),
      "abc");
  EXPECT_EQ(sat_block_cipher_decrypt("k", encode(std::string(16, 'x'))).error().message(), "empty");
  EXPECT_EQ(sat_block_cipher_decrypt("k", encode(std::string(15, 'x'))).error().message(),
            "sat ciphertext too short");
}

}  // namespace account_cipher_test
}  // namespace
}  // namespace tessarin_data::db::account
