// The payload layer of both OMEMO versions against python-omemo's backends: what one seals the
// other opens, tampering is refused with our texts, and the OMEMO 2 derivation equals an
// independent HKDF.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "omemo_peer.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"

namespace {
namespace payload_agreement_test {

using namespace tessarin_crypto::omemo;
using protocol::Bytes;
using tessarin_test::omemo_peer::OmemoPeer;
using json = nlohmann::json;

// Seals random payloads on one side and opens them on the other, for both protocol versions, and
// compares key derivation for OMEMO 2. The fixture's bool parameter picks the version, and open()
// and the JSON requests follow it. Binary values cross to the peer as base64 inside JSON; this
// helper decodes the replies and throws on bad text, which GoogleTest reports as a failure of the
// running test.
Bytes unb64(const json& text) {
  auto decoded = protocol::decode_base64_text(text.get<std::string>());
  if (!decoded) throw std::runtime_error("bad base64 from the peer");
  return *decoded;
}

Bytes random_text(std::size_t size) {
  Bytes bytes(size);
  if (!crypto::random_bytes(bytes)) throw std::runtime_error("random");
  return bytes;
}

// True runs a test for OMEMO 2, false for the legacy version. GoogleTest builds a new fixture, and
// with it a new peer_, for each test instance.
class PayloadAgreementTest : public ::testing::TestWithParam<bool> {
 protected:
  bool omemo2() const { return GetParam(); }
  std::string ns() const {
    return omemo2() ? "urn:xmpp:omemo:2" : "eu.siacs.conversations.axolotl";
  }
  // The OMEMO 2 call takes no iv, so the argument is ignored there and the tests pass an empty
  // one.
  base::Result<Bytes> open(const Bytes& material, const Bytes& iv, const Bytes& ciphertext) {
    return omemo2() ? protocol::decrypt_payload_two(material, ciphertext)
                    : protocol::decrypt_body_legacy(material, iv, ciphertext);
  }
  OmemoPeer peer_;
};

TEST_P(PayloadAgreementTest, TheirsOpenedByOursAndBack) {
  // OMEMO 2 pads AES-CBC to whole blocks of 16 bytes, so 0, 1 and 16 cover an empty text, a partly
  // filled block and a full one, which grows to 32 bytes.
  for (std::size_t size : {0u, 1u, 16u, 100u, 4096u}) {
    const Bytes plain = random_text(size);
    // The peer takes an empty legacy content for a key transport and never opens it.
    if (!omemo2() && size == 0) continue;
    json theirs = peer_.request(
        {{"cmd", "payload_seal"}, {"ns", ns()}, {"plaintext", protocol::encode_base64(plain)}});
    const Bytes iv = omemo2() ? Bytes{} : unb64(theirs["iv"]);
    auto opened = open(unb64(theirs["key_material"]), iv, unb64(theirs["ciphertext"]));
    ASSERT_TRUE(opened) << size << ": " << opened.error().to_string();
    EXPECT_EQ(*opened, plain) << size;

    json request = {{"cmd", "payload_open"}, {"ns", ns()}};
    if (omemo2()) {
      auto ours = protocol::encrypt_payload_two(plain);
      ASSERT_TRUE(ours);
      request["key_material"] = protocol::encode_base64(ours->key_material.view());
      request["ciphertext"] = protocol::encode_base64(ours->ciphertext);
    } else {
      auto ours = protocol::encrypt_body_legacy(plain);
      ASSERT_TRUE(ours);
      request["key_material"] = protocol::encode_base64(ours->key_material.view());
      request["ciphertext"] = protocol::encode_base64(ours->payload);
      request["iv"] = protocol::encode_base64(ours->iv);
    }
    EXPECT_EQ(unb64(peer_.request(request)["plaintext"]), plain) << size;
  }
}

TEST_P(PayloadAgreementTest, TamperedPayloadsOfThePeerAreRefused) {
  // 40 bytes of text make at least 40 of ciphertext, so the first and last byte flipped below are
  // different ones.
  const Bytes plain = random_text(40);
  json theirs = peer_.request(
      {{"cmd", "payload_seal"}, {"ns", ns()}, {"plaintext", protocol::encode_base64(plain)}});
  const Bytes material = unb64(theirs["key_material"]);
  const Bytes ciphertext = unb64(theirs["ciphertext"]);
  const Bytes iv = omemo2() ? Bytes{} : unb64(theirs["iv"]);
  const std::string refusal = omemo2() ? "omemo:2 HMAC verify failed (bad key or tampered payload)"
                                       : "aes128gcm decrypt (likely bad key/tag): ";
  struct TamperCase {
    std::string name;
    Bytes material;
    Bytes ciphertext;
  };
  // Takes the bytes by value, so the originals stay intact for the other cases. XOR with 0x04
  // changes exactly one bit: 0x00 becomes 0x04, and 0x04 becomes 0x00.
  auto flip = [](Bytes bytes, std::size_t i) {
    bytes[i] ^= 0x04;
    return bytes;
  };
  // Both versions carry the authentication tag at the end of the key material, behind the key.
  // Flipping the last byte therefore damages the tag, and flipping the first one the key.
  const std::vector<TamperCase> cases = {
      {"ciphertext", material, flip(ciphertext, 0)},
      {"last ciphertext byte", material, flip(ciphertext, ciphertext.size() - 1)},
      {"authentication tag", flip(material, material.size() - 1), ciphertext},
      {"key", flip(material, 0), ciphertext},
  };
  for (const auto& c : cases) {
    auto opened = open(c.material, iv, c.ciphertext);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().message().starts_with(refusal))
        << c.name << ": " << opened.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(BothVersions, PayloadAgreementTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "omemo2" : "legacy"; });

TEST(Omemo2Derivation, EqualsAnIndependentHkdf) {
  OmemoPeer peer;
  for (int i = 0; i < 16; ++i) {
    const Bytes key = random_text(32);
    json theirs = peer.request({{"cmd", "hkdf"}, {"key", protocol::encode_base64(key)}});
    const auto ours = protocol::omemo2_derive(key);
    // Copying our view gives it the type of the peer's decoded output, so length and content are
    // compared together.
    EXPECT_EQ(Bytes(ours.view().begin(), ours.view().end()), unb64(theirs["okm"])) << i;
  }
}

}  // namespace payload_agreement_test
}  // namespace
