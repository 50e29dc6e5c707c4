/*
 * Tests the callbacks through their raw pointer signatures, and the key conversions with known
 * points, refused inputs and round trips. run_aes() and final_of() start from a null output and
 * hand the result to take(), which turns it into an optional byte vector and frees the buffer, so
 * that tests can compare plain values. Where no fixed vector fits, ecb_block() and raw_cbc() call
 * OpenSSL directly to build a counter-mode keystream or a ciphertext with chosen padding.
 */
#include "tessarin_crypto/omemo/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hex.hpp"

namespace {
namespace crypto_test {

using namespace tessarin_crypto::omemo::crypto;
using Bytes = std::vector<std::uint8_t>;

// Spaces are dropped first, so long vectors can be written in groups: "2b 7e" gives the bytes 0x2b
// and 0x7e. The loop bound leaves out an unpaired last digit.
Bytes unhex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  Bytes out;
  for (std::size_t i = 0; i + 1 < compact.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(compact.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Takes the buffer a callback produced; empty optional when it failed.
std::optional<Bytes> take(int rc, signal_buffer* buffer) {
  // The callers set the pointer to null before the call, so a non-null value here means that a
  // failing callback wrote to its output.
  if (rc != 0) {
    EXPECT_EQ(buffer, nullptr) << "a failure must leave the output untouched";
    return std::nullopt;
  }
  // The bytes are copied out before the buffer is wiped and freed, so the result does not depend
  // on it.
  Bytes out(signal_buffer_data(buffer), signal_buffer_data(buffer) + signal_buffer_len(buffer));
  signal_buffer_bzero_free(buffer);
  return out;
}

std::optional<Bytes> run_aes(bool encrypt, int cipher, const Bytes& key, const Bytes& iv,
                             const Bytes& data) {
  signal_buffer* out = nullptr;
  const int rc = encrypt ? encrypt_func(&out, cipher, key.data(), key.size(), iv.data(), iv.size(),
                                        data.data(), data.size(), nullptr)
                         : decrypt_func(&out, cipher, key.data(), key.size(), iv.data(), iv.size(),
                                        data.data(), data.size(), nullptr);
  return take(rc, out);
}

const Bytes kKey128 = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kKey256 = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");

// `key` is a reference, so the vector it names must outlive the case; the cases below use keys at
// namespace scope.
struct VectorCase {
  const char* name;
  int cipher;
  const Bytes& key;
  const char* iv;
  const char* cipher_text;
};

// NIST SP 800-38A, F.2.1, F.2.5, F.5.1 and F.5.5.
TEST(CryptoProvider, Sp80038aVectors) {
  const VectorCase cases[] = {
      {"CBC-AES128", kCipherAesCbc, kKey128, "000102030405060708090a0b0c0d0e0f",
       "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
      {"CBC-AES256", kCipherAesCbc, kKey256, "000102030405060708090a0b0c0d0e0f",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {"CTR-AES128", kCipherAesCtr, kKey128, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
      {"CTR-AES256", kCipherAesCtr, kKey256, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes iv = unhex(c.iv);
    const Bytes expected = unhex(c.cipher_text);
    auto encrypted = run_aes(true, c.cipher, c.key, iv, kPlain);
    ASSERT_TRUE(encrypted);
    if (c.cipher == kCipherAesCbc) {
      // Aligned input gets a whole block of padding after the vector's blocks.
      ASSERT_EQ(encrypted->size(), kPlain.size() + 16);
      // kPlain is 64 bytes and the output 80, so only the first four blocks can be compared with
      // the vector.
      EXPECT_EQ(Bytes(encrypted->begin(), encrypted->begin() + 64), expected);
    } else {
      EXPECT_EQ(*encrypted, expected);
    }
    // Decryption gets the full output, padding block included. In CBC mode the vector alone would
    // be refused: its plaintext ends in 0x10, which asks for sixteen equal bytes that are not
    // there.
    EXPECT_EQ(run_aes(false, c.cipher, c.key, iv, *encrypted), kPlain);
  }
}

// Encrypts a single block with no chaining or counter. Applied to a counter block, this is by
// definition the CTR keystream for that position. The key must have 16 bytes.
Bytes ecb_block(const Bytes& key, const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(16);
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(CryptoProvider, CtrCounterIsOneWholeBlock) {
  // The low 64 bits overflow after the first block: the carry must reach the high half.
  const Bytes iv = unhex("0000000000000000ffffffffffffffff");
  // CTR combines the keystream with the data by XOR, so 32 zero bytes come back as the bare
  // keystream of two blocks.
  auto keystream = run_aes(true, kCipherAesCtr, kKey128, iv, Bytes(32, 0));
  ASSERT_TRUE(keystream);
  EXPECT_EQ(Bytes(keystream->begin(), keystream->begin() + 16), ecb_block(kKey128, iv));
  // A counter confined to the low 64 bits would wrap to all zeros here, and the 1 in the upper
  // half would be missing.
  EXPECT_EQ(Bytes(keystream->begin() + 16, keystream->end()),
            ecb_block(kKey128, unhex("00000000000000010000000000000000")));
}

TEST(CryptoProvider, RefusedParameters) {
  const Bytes iv(16, 1);
  // One whole block, so that the decryption call below cannot be refused for its length and must
  // fail on the cipher number.
  const Bytes data(16, 2);
  EXPECT_FALSE(run_aes(true, kCipherAesCbc, kKey256, Bytes(12, 1), data));
  EXPECT_FALSE(run_aes(true, kCipherAesCbc, Bytes(24, 1), iv, data));
  EXPECT_FALSE(run_aes(true, kCipherAesCtr, Bytes(24, 1), iv, data));
  EXPECT_FALSE(run_aes(true, 3, kKey256, iv, data));
  EXPECT_FALSE(run_aes(false, 3, kKey256, iv, data));
}

TEST(CryptoProvider, CbcPaddingLengths) {
  const Bytes iv(16, 7);
  // An empty vector may pass a null data pointer, which has to be accepted together with length 0.
  auto empty = run_aes(true, kCipherAesCbc, kKey256, iv, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(run_aes(false, kCipherAesCbc, kKey256, iv, *empty), Bytes{});
  auto block = run_aes(true, kCipherAesCbc, kKey256, iv, Bytes(16, 3));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 32u);
  // 17 bytes leave 1 in the second block, so 15 bytes of padding bring the output to 32.
  auto odd = run_aes(true, kCipherAesCbc, kKey128, iv, Bytes(17, 3));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->size(), 32u);
}

// CBC encryption of one raw block (no padding added), to make ciphertexts with bad padding.
Bytes raw_cbc(const Bytes& key, const Bytes& iv, const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(block.size());
  int len = 0;
  // The block length must be a multiple of 16. The update then emits everything at once, and no
  // final call is needed.
  EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(CryptoProvider, CbcDecryptionRefusesBadInput) {
  const Bytes iv(16, 9);
  // The first input is one byte short of a block; the second has no last byte to read a padding
  // length from.
  EXPECT_FALSE(run_aes(false, kCipherAesCbc, kKey256, iv, Bytes(15, 0)));
  EXPECT_FALSE(run_aes(false, kCipherAesCbc, kKey256, iv, {}));
  struct PadCase {
    const char* name;
    Bytes block;
    bool accepted;
  };
  // Fourteen bytes of 0x41 and two of 2: valid padding that the next three blocks each spoil in
  // one way.
  Bytes good(16, 0x41);
  good[15] = 2;
  good[14] = 2;
  Bytes zero = good;
  zero[15] = 0;
  Bytes seventeen = good;
  seventeen[15] = 17;
  // The last byte asks for three bytes of padding, and the last two are indeed 3, but byte 13 is
  // 4. Only a check of every padding byte finds this.
  Bytes differ = good;
  differ[15] = 3;
  differ[14] = 3;
  differ[13] = 4;
  // A block made up of padding alone is valid and decrypts to nothing.
  Bytes full(16, 16);
  const PadCase cases[] = {{"two bytes of 2", good, true},
                           {"last byte 0", zero, false},
                           {"last byte 17", seventeen, false},
                           {"padding bytes differ", differ, false},
                           {"a whole block of 16", full, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raw_cbc() uses the same key and IV, so decryption recovers exactly c.block before it looks
    // at the padding.
    auto plain = run_aes(false, kCipherAesCbc, kKey256, iv, raw_cbc(kKey256, iv, c.block));
    EXPECT_EQ(plain.has_value(), c.accepted);
    // The last byte is the number removed: 16 - 2 leaves 14 bytes, and 16 - 16 leaves none.
    if (plain) EXPECT_EQ(plain->size(), 16u - c.block[15]);
  }
}

TEST(CryptoProvider, CtrKeepsLengthAndInverts) {
  const Bytes iv(16, 5);
  const Bytes data = {1, 2, 3, 4, 5};
  auto once = run_aes(true, kCipherAesCtr, kKey128, iv, data);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->size(), 5u);
  // Encryption is applied twice on purpose: the same key and IV give the same keystream, and the
  // second XOR undoes the first.
  EXPECT_EQ(run_aes(true, kCipherAesCtr, kKey128, iv, *once), data);
}

// The HMAC and SHA-512 final callbacks share one signature, so either can be passed in. The
// context stays with the caller, who still has to clean it up.
std::optional<Bytes> final_of(int (*final)(void*, signal_buffer**, void*), void* ctx) {
  signal_buffer* out = nullptr;
  const int rc = final(ctx, &out, nullptr);
  return take(rc, out);
}

// Both finals run before the cleanup, as they need a live context, and equal results show that the
// first did not disturb it. A failed final yields an empty string, which matches none of the
// expected digests.
std::string mac_of(const Bytes& key, const std::string& data) {
  void* ctx = nullptr;
  EXPECT_EQ(hmac_sha256_init_func(&ctx, key.data(), key.size(), nullptr), 0);
  EXPECT_EQ(hmac_sha256_update_func(ctx, reinterpret_cast<const std::uint8_t*>(data.data()),
                                    data.size(), nullptr),
            0);
  auto first = final_of(&hmac_sha256_final_func, ctx);
  auto second = final_of(&hmac_sha256_final_func, ctx);
  hmac_sha256_cleanup_func(ctx, nullptr);
  EXPECT_EQ(first, second) << "final must leave the context unchanged";
  return first ? base::hex::encode(*first) : "";
}

// RFC 4231 test cases 2, 6 and 7 (the last two with a 131-byte key, hashed first).
TEST(CryptoProvider, HmacSha256Rfc4231) {
  const Bytes jefe = {'J', 'e', 'f', 'e'};
  const Bytes long_key(131, 0xaa);
  EXPECT_EQ(mac_of(jefe, "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(mac_of(long_key, "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(mac_of(long_key,
                   "This is a test using a larger than block-size key and a larger than "
                   "block-size data. The key needs to be hashed before being used by the HMAC "
                   "algorithm."),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
  // Cleanup has to accept a null context, as nothing may have been created.
  hmac_sha256_cleanup_func(nullptr, nullptr);
}

TEST(CryptoProvider, Sha512FinalResets) {
  void* ctx = nullptr;
  ASSERT_EQ(sha512_digest_init_func(&ctx, nullptr), 0);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(sha512_digest_update_func(ctx, abc, 3, nullptr), 0);
  auto first = final_of(&sha512_digest_final_func, ctx);
  // Without an update in between, this must be the SHA-512 of the empty message. A context that
  // still held "abc", or that was not restarted, would give something else or fail.
  auto second = final_of(&sha512_digest_final_func, ctx);
  sha512_digest_cleanup_func(ctx, nullptr);
  sha512_digest_cleanup_func(nullptr, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(base::hex::encode(*first),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
            "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(base::hex::encode(*second),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318"
            "d2877eec2f63b931bd47417a81a538327af927da3e");
}

TEST(CryptoProvider, RandomArguments) {
  EXPECT_EQ(random_func(nullptr, 4, nullptr), -1);
  std::uint8_t byte = 0;
  // Length 0 with a valid pointer is a success that writes nothing, whereas the null pointer above
  // is refused.
  EXPECT_EQ(random_func(&byte, 0, nullptr), 0);
  Bytes a(32), b(32);
  EXPECT_EQ(random_func(a.data(), a.size(), nullptr), 0);
  EXPECT_EQ(random_func(b.data(), b.size(), nullptr), 0);
  // Two independent 32-byte draws coincide with probability 2^-256, so equality means the buffers
  // were not filled with fresh bytes.
  EXPECT_NE(a, b);
  EXPECT_FALSE(random_below(0));
  // This checks the range only, not that the three values are equally frequent.
  for (int i = 0; i < 100; ++i) EXPECT_LT(*random_below(3), 3u);
}

Bytes le_minus(std::uint8_t minus, bool top_bit = false) {
  // p - minus, little-endian, for p = 2^255 - 19.
  Bytes out(32, 0xff);
  out[31] = 0x7f;
  // Only the lowest byte is adjusted, without a borrow, so `minus` must not exceed 0xed.
  // le_minus(1) starts with 0xec and stands for -1 in the field.
  out[0] = static_cast<std::uint8_t>(0xed - minus);
  if (top_bit) out[31] |= 0x80;
  return out;
}

TEST(KeyForms, BasePointAndRefusals) {
  Bytes nine(32, 0);
  nine[0] = 9;
  // The y-coordinate 4 / 5 of the Ed25519 base point, which belongs to u = 9 because (9 - 1) / (9
  // + 1) = 8 / 10.
  const Bytes ed_base = unhex("5866666666666666666666666666666666666666666666666666666666666666");
  auto ed = montgomery_to_edwards(nine, false);
  ASSERT_TRUE(ed);
  EXPECT_EQ(Bytes(ed->begin(), ed->end()), ed_base);
  auto signed_ed = montgomery_to_edwards(nine, true);
  ASSERT_TRUE(signed_ed);
  // The sign goes into the top bit of the last byte, turning 0x66 into 0xe6.
  EXPECT_EQ((*signed_ed)[31], ed_base[31] | 0x80);
  auto mont = edwards_to_montgomery(ed_base);
  ASSERT_TRUE(mont);
  EXPECT_EQ(Bytes(mont->begin(), mont->end()), nine);
  Bytes with_sign = ed_base;
  with_sign[31] |= 0x80;
  EXPECT_EQ(edwards_to_montgomery(with_sign), mont) << "the sign bit does not change u";

  Bytes one(32, 0);
  one[0] = 1;
  // `edwards_input` selects the conversion that receives the key, so both directions share one
  // table. p itself is tried in both, as the smallest number that is not a reduced field element.
  struct Refusal {
    const char* name;
    Bytes key;
    bool edwards_input;
  };
  const Refusal cases[] = {
      {"u = p", le_minus(0), false},    {"u = -1", le_minus(1), false},
      {"u short", Bytes(31, 9), false}, {"y = p", le_minus(0), true},
      {"y = 1, neutral", one, true},    {"x = 0 with sign 1", le_minus(1, true), true},
      {"y long", Bytes(33, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.edwards_input) {
      EXPECT_FALSE(edwards_to_montgomery(c.key));
    } else {
      EXPECT_FALSE(montgomery_to_edwards(c.key, false));
    }
  }
  // y = -1 (x = 0, sign 0) is a point of order two: valid, u = 0.
  auto order_two = edwards_to_montgomery(le_minus(1));
  // With y = -1 the formula gives u = (1 - 1) / (1 + 1) = 0, hence 32 zero bytes. The same y with
  // the sign bit set is among the refusals above.
  ASSERT_TRUE(order_two);
  EXPECT_EQ(Bytes(order_two->begin(), order_two->end()), Bytes(32, 0));
}

TEST(KeyForms, TwistPointsAreRefused) {
  // About half of all u values lie on the twist: among 64 consecutive ones some must be
  // refused and some accepted, and every accepted one must map back.
  int refused = 0, accepted = 0;
  // The values 2 to 65 fit in the lowest byte, so the other 31 bytes stay zero.
  for (std::uint8_t u0 = 2; u0 < 66; ++u0) {
    Bytes u(32, 0);
    u[0] = u0;
    auto ed = montgomery_to_edwards(u, false);
    if (!ed) {
      ++refused;
      continue;
    }
    ++accepted;
    // The way back applies its own curve equation to y, so an accepted u has to pass the tests of
    // both forms.
    auto back = edwards_to_montgomery(*ed);
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin(), back->end()), u);
  }
  // Around 32 of each are expected, so 10 leaves a wide margin. The inputs are fixed, and the
  // counts do not vary between runs.
  EXPECT_GT(refused, 10);
  EXPECT_GT(accepted, 10);
}

}  // namespace crypto_test
}  // namespace
