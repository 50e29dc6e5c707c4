/*
 * Exercises sending key material without a message body: the legacy key transport, the session
 * building that triggers it, and the wrapping of a file key and IV into an OMEMO element. Each
 * fixture test creates our identity and the peer devices first, then runs a manager's coroutines
 * to their end with block(). What the manager sends lands in the scripted transport, where the
 * test parses it or decrypts it with the peer's own keys. The fixture's tests run once per
 * protocol version and branch on omemo2() where the two differ; the table test at the end needs no
 * fixture.
 */
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_crypto/transport.hpp"

namespace {
namespace key_transport_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using tessarin_crypto::transport::TransportIv;
using tessarin_crypto::transport::TransportKey;

constexpr const char* kB = "b@x";

class KeyTransportTest : public ManagerTest {
 protected:
  // The manager of the account that keeps the peer device's keys.
  OmemoManager keeper_manager(std::uint32_t device) {
    // Acts as the keeper account ("b@x#0" for the first device), not as b@x, because the device's
    // private keys are stored under that name. at() throws for a device that add_peer_device(kB)
    // did not create.
    return OmemoManager(keepers_.at({kB, device}), pool(), transport_);
  }
  static TransportKey sample_key() {
    TransportKey key;
    // Counting bytes (0, 1, 2, ...) make a shifted or reordered key show up as a mismatch, which a
    // constant fill would hide.
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
    return key;
  }
  static TransportIv sample_iv() {
    TransportIv iv;
    iv.bytes.fill(0xA5);
    return iv;
  }
};

TEST_P(KeyTransportTest, LegacyKeyTransportNeedsASessionAndCarriesNoPayload) {
  if (omemo2()) GTEST_SKIP() << "legacy only";
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  OmemoManager m = manager();

  // No session: the library's failure, nothing sent.
  ASSERT_FALSE(block(m.send_legacy_key_transport(kB, device)));
  // The transport lists a message only once it accepts it, and the sender returns on the failed
  // encryption before it gets that far.
  EXPECT_TRUE(transport_.messages.empty());

  // Building the session sends nothing itself: the single message counted below comes from the
  // transport call after it.
  ASSERT_TRUE(block(m.prepare_current_session(store(), kB, device, ns())));
  ASSERT_TRUE(block(m.send_legacy_key_transport(kB, device)));
  ASSERT_EQ(transport_.messages.size(), 1u);
  const auto& [to, element] = transport_.messages[0];
  EXPECT_EQ(to, kB);
  auto parsed = protocol::parse_encrypted(element);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sid, own_device());
  EXPECT_EQ(parsed->iv.size(), 12u);
  EXPECT_FALSE(parsed->payload);
  ASSERT_EQ(parsed->keys.size(), 1u);
  // The peer has not answered yet, so the new session still sends its key exchange along with the
  // message.
  EXPECT_TRUE(parsed->keys[0].prekey);
  auto material = peer_decrypt(kB, device, element);
  ASSERT_TRUE(material) << material.error().to_string();
  // The material is random inside the sender, so only its length can be compared.
  EXPECT_EQ(material->size(), 32u);
}

TEST_P(KeyTransportTest, BuildSessionsSendsKeyTransportsInOrderPastAFailure) {
  own_device();
  const std::uint32_t first = add_peer_device(kB);
  const std::uint32_t second = add_peer_device(kB, false);  // no bundle: its build fails
  const std::uint32_t third = add_peer_device(kB);
  // This fills our stored copy of the list; add_peer_device only publishes it on the transport.
  ASSERT_TRUE(block(store().replace_device_list(kB, {first, second, third})));
  // The capture has to exist before the build runs, since the failure of the second device is
  // looked for in the log.
  base::log::ScopedLogCapture log;
  OmemoManager m = manager();
  block(m.build_sessions(kB, {first, second, third}, ns()));

  std::vector<std::uint32_t> transported;
  for (const auto& [to, element] : transport_.messages) {
    EXPECT_EQ(to, kB);
    // The rid is the receiving device, so this vector shows both who got a transport and in which
    // order they were sent.
    for (const auto& key : protocol::parse_encrypted(element)->keys) transported.push_back(key.rid);
  }
  if (omemo2()) {
    // OMEMO 2 builds the same sessions but sends no legacy transport after them.
    EXPECT_TRUE(transported.empty());
  } else {
    EXPECT_EQ(transported, (std::vector<std::uint32_t>{first, third}));
  }
  EXPECT_TRUE(logged(log, "OMEMO " + ns_uri(ns()) + " session build " + kB + "/" +
                              std::to_string(second) + " failed: "));
  // Two of the three devices have a session in either version. The account filter matters because
  // the peers' rows live in the same database.
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_sessions WHERE account='me@x'"), 2);
  // The trust bookkeeping ran: a notice batch for the new devices.
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_batches WHERE account='me@x'"), 1);
}

TEST_P(KeyTransportTest, BuildSessionsForTheOwnAccountSkipsThisDevice) {
  const std::uint32_t own = own_device();
  OmemoManager m = manager();
  block(m.build_sessions(kMe, {own}, ns()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_sessions"), 0);
  // Not even our own bundle is asked for: the device is skipped before any request.
  EXPECT_TRUE(transport_.requests.empty());
}

TEST_P(KeyTransportTest, BuildMissingSessionsReadsAStoredListWithoutTheNetwork) {
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_TRUE(block(store().replace_device_list(kB, {device})));
  OmemoManager m = manager();
  block(m.build_missing_sessions(kB, ns()));
  // Only the list node is checked, because building the session may still fetch the bundle from
  // its own node.
  EXPECT_EQ(transport_.requests_to({kB, list_node(ns())}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_sessions WHERE contact_jid='b@x'"), 1);
}

TEST_P(KeyTransportTest, LegacyBootstrapBuildsAndStillFailsTheMessage) {
  if (omemo2()) GTEST_SKIP() << "legacy only";
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  const std::uint32_t bundleless = add_peer_device(kB, false);
  OmemoManager m = manager();
  const std::string who = std::string(kB) + "/" + std::to_string(device);
  auto built = block(m.legacy_session_bootstrap(kB, device));
  // The call fails even though the session now exists: the message that arrived without one stays
  // unreadable, and the error tells the user what to expect next.
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(),
            "OMEMO legacy message from " + who +
                " arrived with no session (session established; the next message should "
                "decrypt)");
  // The built session was followed by one key transport, which lets the peer move to it.
  EXPECT_EQ(transport_.messages.size(), 1u);
  auto failed = block(m.legacy_session_bootstrap(kB, bundleless));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("OMEMO legacy message from " + std::string(kB) +
                                                   "/" + std::to_string(bundleless) +
                                                   " has no session, and building one failed: "))
      << failed.error().message();
}

TEST_P(KeyTransportTest, WrappedTransportKeyUnwrapsOnceOnThePeersDevice) {
  const std::uint32_t own = own_device();
  const std::uint32_t device = add_peer_device(kB);
  OmemoManager m = manager();
  auto wrapped = block(m.wrap_transport_key(kB, sample_key(), sample_iv(), ns()));
  ASSERT_TRUE(wrapped) << wrapped.error().to_string();
  EXPECT_TRUE(wrapped->omitted.empty());
  const xmpp::Element& element = wrapped->element;
  // The left side is true when no clear IV stands either directly under the element or inside its
  // header. That must hold for OMEMO 2, where the IV travels inside the encrypted secret, and must
  // not hold for legacy.
  EXPECT_EQ(element.child("iv", ns_uri(ns())) == nullptr &&
                (element.child("header", ns_uri(ns())) == nullptr ||
                 element.child("header", ns_uri(ns()))->child("iv", ns_uri(ns())) == nullptr),
            omemo2());
  EXPECT_FALSE(protocol::parse_encrypted(element)->payload);

  // The peer's device opens it once; the second handler gets nothing.
  OmemoManager peer = keeper_manager(device);
  auto opened = block(peer.unwrap_transport_key(kMe, element));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(*opened);
  EXPECT_EQ((*opened)->key.bytes, sample_key().bytes);
  EXPECT_EQ((*opened)->iv.bytes, sample_iv().bytes);
  // A repeat is a success with an empty result, not an error, so a second handler can tell
  // "already taken" from "could not be opened".
  auto again = block(peer.unwrap_transport_key(kMe, element));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(*again);

  // The key opens a file encrypted with it.
  const std::vector<std::uint8_t> content{'d', 'a', 't', 'a'};
  auto file = tessarin_crypto::transport::encrypt_file(content);
  ASSERT_TRUE(file);
  // A new wrapping over the same session counts as a new message, so the once-only rule above does
  // not stop the peer from opening it.
  auto rewrapped = block(m.wrap_transport_key(kB, file->key, file->iv, ns()));
  ASSERT_TRUE(rewrapped);
  auto reopened = block(peer.unwrap_transport_key(kMe, rewrapped->element));
  ASSERT_TRUE(reopened && *reopened);
  auto plain =
      tessarin_crypto::transport::decrypt_file((*reopened)->key, (*reopened)->iv, file->data);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, content);

  // Addressed to other devices only.
  OmemoManager self = manager();
  // The element carries a key for B's device alone, so our manager finds nothing for its own id.
  auto foreign = block(self.unwrap_transport_key(kB, element));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "JET OMEMO envelope did not address our device " + std::to_string(own));
}

TEST_P(KeyTransportTest, EnvelopeWithPayloadOrForeignNameIsRefused) {
  own_device();
  OmemoManager m = manager();
  xmpp::Element foreign("encrypted", "urn:example:other");
  auto refused = block(m.unwrap_transport_key(kB, foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not an OMEMO <encrypted> element");

  // These three bytes are no valid key message, yet the payload error is the one expected: the
  // payload is refused before anything is decrypted.
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  std::optional<Bytes> payload(bytes);
  // The 7 is the sender's device id in both forms; the key itself is addressed to our own device,
  // so the addressing check cannot be what fails.
  xmpp::Element with_payload =
      omemo2() ? protocol::build_encrypted_two(7, {{kMe, {{bytes, own_device(), false}}}}, payload)
               : protocol::build_encrypted_legacy(
                     {Bytes(12, 1), {{bytes, own_device(), false}}, payload, 7});
  auto carried = block(m.unwrap_transport_key(kB, with_payload));
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().message(), "JET OMEMO envelope must not contain a payload");
}

TEST(TransportSecretTest, LayoutOfEachVersion) {
  const Bytes key(16, 1);
  const Bytes iv(12, 2);
  Bytes both = key;
  both.insert(both.end(), iv.begin(), iv.end());
  struct Row {
    bool omemo2;
    Bytes secret;
    Bytes clear_iv;
    std::string error;  // empty: accepted
  };
  // The accepted shapes are 16 + 12 = 28 bytes with no clear IV for OMEMO 2, and 16 bytes beside a
  // 12-byte clear IV for legacy. Each refused row breaks one of these lengths, and its message
  // reports both sizes found.
  const std::vector<Row> rows = {
      {true, both, {}, ""},
      {true, both, iv,
       "OMEMO 2 JET secret must be key||iv (28 bytes) with no clear IV (got 28 "
       "and 12)"},
      {true,
       key,
       {},
       "OMEMO 2 JET secret must be key||iv (28 bytes) with no clear IV (got 16 "
       "and 0)"},
      {false, key, iv, ""},
      {false, both, iv, "legacy JET secret must be a 16-byte key and 12-byte IV (got 28 and 12)"},
      {false, key, {}, "legacy JET secret must be a 16-byte key and 12-byte IV (got 16 and 0)"},
  };
  for (const auto& row : rows) {
    auto decoded = decode_transport_secret(row.omemo2, row.secret, row.clear_iv);
    if (row.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      // Key and IV are filled with different values, so comparing contents also proves that the 28
      // bytes are split after the 16th.
      EXPECT_EQ(Bytes(decoded->key.bytes.begin(), decoded->key.bytes.end()), key);
      EXPECT_EQ(Bytes(decoded->iv.bytes.begin(), decoded->iv.bytes.end()), iv);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), row.error);
    }
  }
}

// The fixture's tests are run through this instantiation, with version_name supplying the suffix
// that tells the two runs apart.
INSTANTIATE_TEST_SUITE_P(Versions, KeyTransportTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

}  // namespace key_transport_test
}  // namespace
