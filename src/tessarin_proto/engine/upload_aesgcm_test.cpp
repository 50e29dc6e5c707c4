/*
 * Tests the address split and the tagged and untagged media encryption against OpenSSL used
 * directly. seal() and keystream_block() compute expected values without the code under test, and
 * counting() supplies repeatable keys, IVs and files. The cases go from parsing through decryption
 * in pieces and the raw counter mode to whole upload plans, which are parsed and decrypted again.
 * Refusals are compared by their exact error text, so changing a message means changing it here
 * too.
 */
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
  // The size is known beforehand, since GCM ciphertext is as long as its plaintext; the tag goes
  // right behind it.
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

// Bytes that rise by 7 and wrap at 256: counting(4, 3) is 3, 10, 17, 24. The values repeat only
// after 256 bytes, so swapped or shifted blocks show up, and another `start` gives a different
// key.
Bytes counting(std::size_t length, std::uint8_t start = 0) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7);
  return bytes;
}

TEST(UploadAesgcm, ParsesTheAddressAndRefusesWhatIsNotOne) {
  // 24 hex digits are 12 bytes of 0xaa and 64 are 32 bytes of 0xbb, so a wrong split between IV
  // and key would show. The capital "B" also covers upper-case hex.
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
  // The digit cases differ in kind: one extra digit makes 89, an odd count; a "g" is no hex digit;
  // and the key alone decodes well, but to 32 bytes instead of 44 or 48.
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
        // The last piece may be shorter: 1016 sealed bytes in pieces of 999 arrive as 999 and 17.
        // The sizes lie around the 16 bytes held back: pieces of 1, 7 and 16 release nothing at
        // first, 17 releases one byte at once.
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
  // Byte 40 lies within the 100 bytes of ciphertext, so the data is damaged and the tag is intact.
  flipped[40] ^= 1;
  const Bytes sealed = seal(plain, key, iv);
  // Without its tag the input still has 100 bytes, so its last 16 ciphertext bytes are taken for
  // the tag and fail the comparison.
  const Bytes untagged(sealed.begin(), sealed.end() - 16);
  struct RefusedCase {
    const char* what;
    Bytes data;
    Bytes key;
    Bytes iv;
    std::string error;
  };
  const std::string failed = "AES-GCM media decryption failed (bad key/iv or corrupt data)";
  // The first four pass the length checks and fail only in finish(), all with the same message;
  // the last two are refused by start() before any data is read.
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

// One block of the AES-256 keystream: the encryption of the IV followed by the counter.
Bytes keystream_block(const Bytes& key, const Bytes& iv, std::uint8_t counter) {
  // 12 IV bytes and 4 counter bytes make one 16-byte AES block. The counter fits the last byte, as
  // only small values are used here.
  Bytes block(iv);
  block.insert(block.end(), {0, 0, 0, counter});
  Bytes out(32);
  int written = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(context, 0);
  // A full block comes out of the update itself, so no final call is needed. `out` has room for
  // two blocks and is cut to one afterwards.
  EVP_EncryptUpdate(context, out.data(), &written, block.data(), 16);
  EVP_CIPHER_CTX_free(context);
  out.resize(16);
  return out;
}

TEST(UploadAesgcm, CounterModeStartsAtTwoAndIsTheTaglessFormOfGcm) {
  const Bytes key = counting(32, 5);
  const Bytes iv = counting(12, 11);
  EXPECT_TRUE(upload::aes256_gcm_ctr({}, key, iv).empty());
  // One byte more than a block, so the last byte is the first to need the next counter value:
  // bytes 0 to 15 use counter 2, byte 16 uses 3.
  const Bytes plain = counting(17, 40);
  const Bytes out = upload::aes256_gcm_ctr(plain, key, iv);
  ASSERT_EQ(out.size(), 17u);
  const Bytes first = keystream_block(key, iv, 2);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], plain[i] ^ first[i]) << i;
  EXPECT_EQ(out[16], plain[16] ^ keystream_block(key, iv, 3)[0]);
  // XOR with the same keystream twice restores the input, so the same call decrypts.
  EXPECT_EQ(upload::aes256_gcm_ctr(out, key, iv), plain);

  // The tagged form is the untagged one and 16 bytes of tag.
  const Bytes file = counting(1000, 1);
  const Bytes sealed = seal(file, key, iv);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.end() - 16), upload::aes256_gcm_ctr(file, key, iv));
}

TEST(UploadAesgcm, PlannedUploadsDecryptOnlyInTheirOwnForm) {
  const Bytes file = counting(333, 2);
  const std::string get = "https://up.example/f/a.jpg";
  for (bool no_tag : {false, true}) {
    auto plan =
        upload::plan_encrypted_upload(file, "a.jpg", "application/octet-stream",
                                      "https://up.example/put", {{"Cookie", "c=1"}}, get, no_tag);
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_EQ(plan->key.size(), 32u);
    ASSERT_EQ(plan->iv.size(), 12u);
    EXPECT_EQ(plan->ciphertext.size(), file.size() + (no_tag ? 0 : 16));
    EXPECT_EQ(plan->get_url, get);
    EXPECT_EQ(plan->headers, (upload::SlotHeaderList{{"Cookie", "c=1"}}));
    // The fragment is the IV first and then the key, the order parse_aesgcm_url splits them in.
    EXPECT_EQ(plan->aesgcm_url, "aesgcm://up.example/f/a.jpg#" + base::hex::encode(plan->iv) +
                                    base::hex::encode(plan->key));
    auto parsed = upload::parse_aesgcm_url(plan->aesgcm_url).value();
    EXPECT_EQ(parsed.https_url, get);
    EXPECT_EQ(parsed.key, plan->key);
    EXPECT_EQ(parsed.iv, plan->iv);
    auto tagged = upload::decrypt_media(plan->ciphertext, plan->key, plan->iv);
    auto untagged = upload::decrypt_media_notag(plan->ciphertext, plan->key, plan->iv);
    // The tagged reading of an untagged file must fail, since its last 16 ciphertext bytes are no
    // valid tag. The opposite mix is not compared: it succeeds, but gives 349 bytes for a file of
    // 333, the tag having been decrypted as data.
    if (no_tag) {
      EXPECT_FALSE(tagged);
      EXPECT_EQ(untagged.value(), file);
    } else {
      EXPECT_EQ(tagged.value(), file);
    }
  }
  // Two plans never share a key.
  auto one = upload::plan_encrypted_upload(file, "a", "t", "p", {}, get, true).value();
  auto two = upload::plan_encrypted_upload(file, "a", "t", "p", {}, get, true).value();
  EXPECT_NE(one.key, two.key);
  auto refused = upload::plan_encrypted_upload(file, "a", "t", "p", {}, "ftp://h/f", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "upload GET url is not http(s): ftp://h/f");
}

TEST(UploadAesgcm, TaglessDecryptionChecksLengthsOnly) {
  struct NotagCase {
    std::size_t key;
    std::size_t iv;
    std::string error;
  };
  // The second case has both lengths wrong and expects the key's error, which fixes the order of
  // the checks. The third has an IV length that the tagged form would accept.
  const NotagCase cases[] = {
      {31, 12, "aesgcm key must be 32 bytes, got 31"},
      {31, 16, "aesgcm key must be 32 bytes, got 31"},
      {32, 16, "tagless aesgcm iv must be 12 bytes, got 16"},
      {32, 0, "tagless aesgcm iv must be 12 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto refused = upload::decrypt_media_notag(counting(20), Bytes(c.key), Bytes(c.iv));
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
  // Any bytes at all decrypt to something of their length: nothing is verified.
  EXPECT_EQ(upload::decrypt_media_notag(Bytes(5, 0xee), Bytes(32), Bytes(12))->size(), 5u);
}

}  // namespace upload_aesgcm_test
}  // namespace
