// Sessions between our engine and python-omemo in both OMEMO versions, labels checked by the
// peer's XEdDSA, and the key forms against the peer's conversions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "omemo_peer.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/label.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace {
namespace omemo_peer_test {

using namespace tessarin_crypto::omemo;
using session::Bytes;
using session::SignalProtocol;
using tessarin_test::omemo_peer::OmemoPeer;
using json = nlohmann::json;

// The addresses double as store keys and as the "jid" of requests, so both sides must name each
// other with exactly these strings for a session to be found again.
constexpr const char* kMe = "me@localhost";
constexpr const char* kPeer = "peer@localhost";

// The encoder takes text, hence the cast. Keys and ciphertext cross to the peer as base64 because
// a JSON string must be valid UTF-8, which raw bytes need not be.
std::string b64(std::span<const std::uint8_t> bytes) {
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Throws instead of returning an error, so a malformed answer ends the test at once rather than
// showing up later as a puzzling key mismatch.
Bytes unb64(const json& text) {
  auto decoded = base::base64::decode(text.get<std::string>());
  if (!decoded) throw std::runtime_error("bad base64 from the peer");
  return Bytes(decoded->begin(), decoded->end());
}

// Only public halves and the signature go out. Each prekey becomes a two-element array, id first
// and base64 key second, the same shape that bundle_from reads from the peer's bundle.
json bundle_json(const session::GeneratedIdentity& identity) {
  json prekeys = json::array();
  for (const auto& prekey : identity.prekeys)
    prekeys.push_back({prekey.id, b64(prekey.public_key)});
  return {{"ik", b64(identity.identity_public)},
          {"spk", b64(identity.signed_prekey_public)},
          {"spk_id", identity.signed_prekey_id},
          {"spks", b64(identity.signed_prekey_signature)},
          {"prekeys", prekeys}};
}

// The device id is passed in separately: callers have it from the peer's answer to "init", and the
// session is later addressed by that same id.
device::OmemoBundle bundle_from(const json& b, std::uint32_t device) {
  device::OmemoBundle bundle;
  bundle.identity_key = unb64(b["ik"]);
  bundle.signed_prekey_public = unb64(b["spk"]);
  bundle.signed_prekey_signature = unb64(b["spks"]);
  bundle.signed_prekey_id = b["spk_id"].get<std::uint32_t>();
  bundle.device_id = device;
  for (const auto& pk : b["prekeys"])
    bundle.prekeys.push_back({pk[0].get<std::uint32_t>(), unb64(pk[1])});
  return bundle;
}

// The parameter picks the protocol version, true for omemo2. It decides the store's namespace, the
// "ns" of requests and the flags given to the engine together, so the two sides cannot end up on
// different versions. Each test gets its own fixture object and with it a new peer.
class OmemoPeerTest : public tessarin_data::db::test_support::DatabaseTest,
                      public ::testing::WithParamInterface<bool> {
 protected:
  bool omemo2() const { return GetParam(); }
  std::string ns() const { return std::string(device::namespace_uri(omemo2())); }
  // Every call makes a new store object over the same pool; what carries over from one step to the
  // next is what was written to the database.
  store::SignalStore store() { return store::SignalStore(pool(), kMe, ns()); }

  // Generates an identity with 100 prekeys and persists it before returning, because later
  // decryption loads the private halves from the store. The prekey counts asserted in the tests
  // follow from this 100.
  session::GeneratedIdentity make_identity() {
    auto identity = block(SignalProtocol::generate_identity_async(omemo2(), 100));
    EXPECT_TRUE(identity) << identity.error().to_string();
    auto s = store();
    auto persisted = block(session::persist_generated_identity(s, *identity));
    EXPECT_TRUE(persisted) << persisted.error().to_string();
    return std::move(*identity);
  }

  // A query without a value counts as 0, so an expected non-zero count fails cleanly instead of
  // throwing from the number conversion.
  std::int64_t count(const std::string& sql) { return std::stoll(query_text(sql).value_or("0")); }

  // Our decryption of a key element from the peer: the key material.
  Bytes decrypt(const json& key, std::uint32_t peer_device, bool* had_ratchet = nullptr) {
    auto s = store();
    // The step's result must come back beside the decrypted key; the arbitrary 7 shows that the
    // step ran and that its value was passed through.
    std::move_only_function<base::Result<int>(const tessarin_crypto::secret::SecretBytes&)> step =
        [](const tessarin_crypto::secret::SecretBytes&) -> base::Result<int> { return 7; };
    auto decrypted =
        block(SignalProtocol::decrypt_with<int>(s, omemo2(), kPeer, peer_device, unb64(key["key"]),
                                                key["kex"].get<bool>(), std::move(step)));
    // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns Bytes.
    if (!decrypted) throw std::runtime_error(decrypted.error().to_string());
    EXPECT_EQ(decrypted->second, 7);
    if (had_ratchet) *had_ratchet = decrypted->first.ratchet.has_value();
    if (decrypted->first.ratchet) EXPECT_EQ(decrypted->first.ratchet->first.size(), 32u);
    return Bytes(decrypted->first.key.view().begin(), decrypted->first.key.view().end());
  }

  // Our encryption of fresh key material to the peer's device: (material, prekey, message).
  std::tuple<Bytes, bool, Bytes> encrypt(std::uint32_t peer_device) {
    // The length of the key material depends on the version. Fresh random bytes on each call mean
    // that a match at the peer cannot come from an earlier message.
    Bytes material(omemo2() ? 48 : 32);
    EXPECT_TRUE(crypto::random_bytes(material));
    auto s = store();
    auto sent = block(SignalProtocol::encrypt(s, kPeer, peer_device, material, omemo2()));
    if (!sent) throw std::runtime_error(sent.error().to_string());
    return {material, sent->prekey, sent->message};
  }

  OmemoPeer peer_;
};

// The peer starts the session: it encrypts to our bundle, we decrypt its key exchange, then answer
// on the session this created. The row checks must precede our answer, as they describe the state
// left by that one decryption.
TEST_P(OmemoPeerTest, PeerBuildsFromOurBundle) {
  auto identity = make_identity();
  const std::uint32_t peer_device = peer_.request({{"cmd", "init"}, {"jid", kPeer}})["device_id"];
  json key = peer_.request({{"cmd", "encrypt"},
                            {"ns", ns()},
                            {"jid", kMe},
                            {"device", identity.device_id},
                            {"bundle", bundle_json(identity)}});
  ASSERT_TRUE(key["kex"].get<bool>());
  bool had_ratchet = false;
  EXPECT_EQ(decrypt(key, peer_device, &had_ratchet), unb64(key["key_material"]));
  // The decryption reports a ratchet key for omemo2 only; legacy must leave it empty.
  EXPECT_EQ(had_ratchet, omemo2());
  // The used prekey is gone and replaced by the next id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_prekeys"), 100);
  // Ids 1 to 100 were generated. The key exchange consumed one and id 101 was added, so the count
  // is 100 - 1 + 1 = 100 and the next free id is 102.
  EXPECT_EQ(count("SELECT next_prekey_id FROM omemo_own"), 102);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_prekeys WHERE prekey_id = 101"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_identities WHERE trust = 'needs_review'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_sessions"), 1);

  // Our answer on the session it began is a plain message, and it reads it.
  auto [material, prekey, message] = encrypt(peer_device);
  // Having decrypted the peer's message, our side has nothing left to prove about the key
  // exchange, so the answer goes out without one.
  EXPECT_FALSE(prekey);
  json back = peer_.request({{"cmd", "decrypt"},
                             {"ns", ns()},
                             {"jid", kMe},
                             {"device", identity.device_id},
                             {"key", b64(message)},
                             {"kex", prekey}});
  EXPECT_EQ(unb64(back["key_material"]), material);
}

// The opposite direction: we start the session from the peer's bundle, and our messages keep the
// key exchange until a reply from the peer has been decrypted.
TEST_P(OmemoPeerTest, WeBuildFromItsBundle) {
  auto identity = make_identity();
  const std::uint32_t peer_device = peer_.request({{"cmd", "init"}, {"jid", kPeer}})["device_id"];
  json its_bundle = peer_.request({{"cmd", "bundle"}, {"ns", ns()}});
  auto s = store();
  auto built = block(
      SignalProtocol::build_session(s, omemo2(), kPeer, bundle_from(its_bundle, peer_device)));
  ASSERT_TRUE(built) << built.error().to_string();

  auto [material, prekey, message] = encrypt(peer_device);
  EXPECT_TRUE(prekey);
  // The peer reads it as an empty OMEMO message; it needs our bundle to know our identity.
  json got = peer_.request({{"cmd", "decrypt"},
                            {"ns", ns()},
                            {"jid", kMe},
                            {"device", identity.device_id},
                            {"bundle", bundle_json(identity)},
                            {"key", b64(message)},
                            {"kex", prekey}});
  EXPECT_EQ(unb64(got["key_material"]), material);

  // Until it answers, every message of ours still carries the key exchange.
  EXPECT_TRUE(std::get<1>(encrypt(peer_device)));
  // No bundle is sent this time: the peer already has a session from decrypting our first message,
  // which is also why its reply carries no key exchange.
  json reply = peer_.request(
      {{"cmd", "encrypt"}, {"ns", ns()}, {"jid", kMe}, {"device", identity.device_id}});
  EXPECT_FALSE(reply["kex"].get<bool>());
  EXPECT_EQ(decrypt(reply, peer_device), unb64(reply["key_material"]));
  // Must follow the decryption above, since reading the reply is what confirms the session and
  // ends the prekey messages.
  EXPECT_FALSE(std::get<1>(encrypt(peer_device)));
}

INSTANTIATE_TEST_SUITE_P(BothVersions, OmemoPeerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "omemo2" : "legacy"; });

class XeddsaAgreementTest : public ::testing::Test {
 protected:
  OmemoPeer peer_;
};

TEST_F(XeddsaAgreementTest, OurLabelsVerifyWithThePeer) {
  // Fifty identities: a sign-bit fault of the signing would fail about half of them.
  for (int i = 0; i < 50; ++i) {
    auto protocol = SignalProtocol::create();
    ASSERT_TRUE(protocol);
    // No prekeys are requested, since only the identity key pair takes part in signing.
    auto identity = protocol->generate_identity(true, 0);
    ASSERT_TRUE(identity);
    auto scalar = protocol->own_identity_private_scalar(identity->identity_key_pair.view());
    ASSERT_TRUE(scalar);
    const std::string text = "Phone " + std::to_string(i);
    auto signature = label::sign_label(scalar->view(), text);
    ASSERT_TRUE(signature);
    // A 64-byte signature is 21 groups of three bytes plus one left over: 22 base64 groups of four
    // make 88 characters, and the single leftover byte gives the "==" ending.
    EXPECT_EQ(signature->size(), 88u);
    EXPECT_TRUE(signature->ends_with("=="));
    const Bytes msg(text.begin(), text.end());
    json verdict = peer_.request({{"cmd", "ed_verify"},
                                  {"sig", *signature},
                                  {"key", b64(identity->identity_public)},
                                  {"msg", b64(msg)}});
    EXPECT_TRUE(verdict["ok"].get<bool>()) << i;
    EXPECT_TRUE(label::verify_with(*protocol, identity->identity_public, text, *signature));
  }
}

TEST_F(XeddsaAgreementTest, ItsSignaturesPassVerifyWith) {
  auto protocol = SignalProtocol::create();
  ASSERT_TRUE(protocol);
  for (int i = 0; i < 20; ++i) {
    const std::string text = "Laptop " + std::to_string(i);
    const Bytes msg(text.begin(), text.end());
    json signed_msg = peer_.request({{"cmd", "xeddsa_sign"}, {"msg", b64(msg)}});
    const Bytes ed = unb64(signed_msg["ed_pub"]);
    const std::string sig = signed_msg["sig"];
    EXPECT_TRUE(label::verify_with(*protocol, ed, text, sig)) << i;
    // The altered text must be refused, otherwise a verifier that accepts everything would pass
    // the check above.
    EXPECT_FALSE(label::verify_with(*protocol, ed, text + "!", sig)) << i;
    // Our published form of its Curve25519 key is the key it signed with, up to the sign bit
    // (which the published form always clears).
    const Bytes mont = unb64(signed_msg["mont_pub"]);
    Bytes unsigned_ed = ed;
    // The sign is the top bit of the last byte, as the encoding is little-endian: a final byte of
    // 0xa5 becomes 0x25.
    unsigned_ed[31] &= 0x7f;
    EXPECT_EQ(store::published_identity_key(true, mont), unsigned_ed);
  }
}

TEST_F(XeddsaAgreementTest, KeyFormsAgreeForBothSignBits) {
  for (int i = 0; i < 20; ++i) {
    // Used here only to obtain a Curve25519 key; the message is a single zero byte and the
    // signature is ignored.
    json keys = peer_.request({{"cmd", "xeddsa_sign"}, {"msg", "AA=="}});
    const Bytes mont = unb64(keys["mont_pub"]);
    // A Montgomery key does not say which of two Edwards points it came from, so the caller
    // chooses the sign and both choices are compared.
    for (bool sign : {false, true}) {
      json theirs = peer_.request({{"cmd", "forms"}, {"mont", b64(mont)}, {"sign", sign}});
      auto ours = crypto::montgomery_to_edwards(mont, sign);
      ASSERT_TRUE(ours);
      EXPECT_EQ(Bytes(ours->begin(), ours->end()), unb64(theirs["ed"])) << i << sign;
      json back = peer_.request({{"cmd", "forms"}, {"ed", theirs["ed"]}});
      auto ours_back = crypto::edwards_to_montgomery(unb64(theirs["ed"]));
      ASSERT_TRUE(ours_back);
      EXPECT_EQ(Bytes(ours_back->begin(), ours_back->end()), unb64(back["mont"]));
      // Converting back drops the sign, so both Edwards forms must return to the key they started
      // from.
      EXPECT_EQ(Bytes(ours_back->begin(), ours_back->end()), mont);
    }
  }
}

}  // namespace omemo_peer_test
}  // namespace
