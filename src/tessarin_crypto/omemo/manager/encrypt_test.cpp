/*
 * Runs the manager's two encryption paths against peer devices that live in the test, and reads
 * the result back as the addressed device would. The usual course is to create our device and the
 * peers, set device lists, sessions or trust, encrypt, and then inspect the element, the omitted
 * list and the log. Our own device has to be created first, since encryption is refused without an
 * identity. One suite covers OMEMO 2 and one the legacy form; each gets its namespace as the test
 * parameter, which the shared helpers use through ns().
 */
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"

namespace {
namespace encrypt_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;

constexpr const char* kB = "b@x";

// Returns the addressed accounts in document order, so a test can check the order of the groups
// too. The element must have a header, and each keys group a jid.
std::vector<std::string> group_jids(const xmpp::Element& encrypted) {
  std::vector<std::string> jids;
  const auto* header = encrypted.children_named("header").first();
  for (const auto& keys : header->children_named("keys")) jids.emplace_back(*keys.attr("jid"));
  return jids;
}

class EncryptTwoTest : public ManagerTest {
 protected:
  // What the device reads: the envelope of our element.
  protocol::ParsedSce open_as(const std::string& jid, std::uint32_t device,
                              const xmpp::Element& encrypted) {
    // The helper throws because gtest's ASSERT macros return from a void function and can't be
    // used where a value is returned. The exception fails the running test with the error's text.
    auto key = peer_decrypt(jid, device, encrypted);
    if (!key) throw std::runtime_error(key.error().to_string());
    auto parsed = protocol::parse_encrypted(encrypted);
    // The key recovered from the header opens the payload; the plaintext is itself XML and is
    // parsed again before the envelope can be read.
    auto plain = protocol::decrypt_payload_two(*key, *parsed->payload);
    if (!plain) throw std::runtime_error(plain.error().to_string());
    auto envelope = xmpp::Element::parse(std::string(plain->begin(), plain->end()));
    if (!envelope) throw std::runtime_error(envelope.error().to_string());
    auto sce = protocol::parse_sce(*envelope);
    if (!sce) throw std::runtime_error(sce.error().to_string());
    return std::move(*sce);
  }
};

// A message goes to one peer device with a bundle, one without, and our second device. The peer
// without a bundle must not stop the send, but has to be reported.
TEST_P(EncryptTwoTest, EveryEligibleDeviceReadsAndTheBundlelessIsOmitted) {
  const std::uint32_t mine = own_device();
  const std::uint32_t b1 = add_peer_device(kB);
  const std::uint32_t b2 = add_peer_device(kB, false);
  // Our other device publishes under our account; its identity rows live under another name
  // so that they stay apart from ours.
  auto other = persisted("me-other@x");
  transport_.publish(kMe, bundle_node(ns(), other.device_id), std::to_string(other.device_id),
                     bundle_element(ns(), other));
  auto s = store();
  // Our sending device is on its own list as well.
  std::vector<std::uint32_t> own_list = {mine, other.device_id};
  ASSERT_TRUE(block(s.replace_device_list(kMe, own_list)));

  OmemoManager m = manager();
  std::vector<xmpp::Element> payloads = {xmpp::Element("x", "urn:example")};
  auto sealed = block(m.encrypt_two_with_payloads(payloads, {kB}, kB, {{"", "hello"}}));
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  // Exactly one entry, with the missing bundle as its reason: neither b1 nor our own devices may
  // show up here.
  EXPECT_EQ(sealed->omitted, (std::vector<OmittedDevice>{{kB, b2, {OmissionReason::Bundle{}}}}));
  // The recipient's group comes before that of our own account.
  EXPECT_EQ(group_jids(sealed->element), (std::vector<std::string>{"b@x", "me@x"}));
  EXPECT_EQ(protocol::sender_device_id(sealed->element), mine);

  const auto read = open_as(kB, b1, sealed->element);
  EXPECT_EQ(read.body, "hello");
  EXPECT_EQ(read.from, kMe);
  EXPECT_EQ(read.to, kB);
  ASSERT_EQ(read.payloads.size(), 1u);
  EXPECT_TRUE(read.payloads[0].is("x", "urn:example"));
  ASSERT_TRUE(read.time);
  // The time has to carry its offset as "+00:00".
  EXPECT_TRUE(read.time->ends_with("+00:00")) << *read.time;
  // Our other device gets the same key material.
  auto other_key = protocol::find_keys_for(sealed->element, kMe, other.device_id);
  EXPECT_EQ(other_key.size(), 1u);
}

// With the bundleless device as the sole recipient device there is nobody left to encrypt for, so
// what was an omission in the test before becomes an error that names the device and the cause.
TEST_P(EncryptTwoTest, OnlyTheBundlelessDeviceFails) {
  own_device();
  const std::uint32_t bare = add_peer_device(kB, false);
  OmemoManager m = manager();
  auto sealed = block(m.encrypt_two({kB}, kB, "hi"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().to_string(), "OMEMO 2 recipient key preparation failed: b@x/" +
                                            std::to_string(bare) + ": no usable bundle published");
}

TEST_P(EncryptTwoTest, NoOwnIdentityAsksNobody) {
  add_peer_device(kB);
  // Drops what the setup may have requested, so that the check at the end sees the requests of the
  // encryption alone.
  transport_.requests.clear();
  OmemoManager m = manager();
  auto sealed = block(m.encrypt_two({kB}, kB, "hi"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().to_string(), "no own OMEMO identity");
  // Proves that the identity is checked before the network is used.
  EXPECT_TRUE(transport_.requests.empty());
}

TEST_P(EncryptTwoTest, TrustPayloadGoesToVerifiedDevicesOnly) {
  own_device();
  const std::uint32_t b1 = add_peer_device(kB);
  const std::uint32_t b2 = add_peer_device(kB);
  OmemoManager m = manager();
  // Nothing verified: nothing to encrypt for, and no session is prepared.
  auto none = block(m.encrypt_trust_payload({kB}, xmpp::Element("trust-message", "urn:xmpp:tm:1")));
  ASSERT_TRUE(none) << none.error().to_string();
  // Success with an empty value: having no verified device is not an error here.
  EXPECT_FALSE(*none);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_sessions WHERE account='me@x'"), 0);

  const SignalStore s = store();
  ASSERT_TRUE(block(m.prepare_current_session(s, kB, b1, ns())));
  set_trust(kB, b1, "verified");
  auto sealed =
      block(m.encrypt_trust_payload({kB}, xmpp::Element("trust-message", "urn:xmpp:tm:1")));
  ASSERT_TRUE(sealed && *sealed);
  // b2 has a bundle like b1 and differs in trust, so its absence shows that trust decides.
  EXPECT_EQ(protocol::addressed_devices(**sealed), std::vector<std::uint32_t>{b1});
  const auto read = open_as(kB, b1, **sealed);
  EXPECT_EQ(read.to, kB);
  // A trust message carries its payload element and no body.
  EXPECT_TRUE(read.body.empty());
  ASSERT_EQ(read.payloads.size(), 1u);
  EXPECT_EQ(read.payloads[0].name(), "trust-message");
  (void)b2;
}

TEST_P(EncryptTwoTest, OwnDeviceFailureIsOnlyLogged) {
  const std::uint32_t mine = own_device();
  const std::uint32_t b1 = add_peer_device(kB);
  auto s = store();
  std::vector<std::uint32_t> own_list = {mine, 4242};  // 4242 publishes no bundle
  ASSERT_TRUE(block(s.replace_device_list(kMe, own_list)));
  // Has to exist before the encryption runs, or the line about device 4242 would be missed.
  base::log::ScopedLogCapture log;
  OmemoManager m = manager();
  auto sealed = block(m.encrypt_two({kB}, kB, "hi"));
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  // An own device that can't be reached appears in the log and not in the result, unlike the
  // recipient device in the first test.
  EXPECT_TRUE(sealed->omitted.empty());
  EXPECT_EQ(protocol::addressed_devices(sealed->element), std::vector<std::uint32_t>{b1});
  EXPECT_TRUE(logged(log, "OMEMO own device 4242 omitted from an outgoing message"));
  // Only own devices would read it: the public form refuses, the inner form may allow it.
  exec("UPDATE omemo_identities SET trust='rejected' WHERE contact_jid='b@x'");
  // The peer's identity is now rejected, which leaves no recipient although own devices are still
  // listed. The error is checked by type, so callers can tell this case from others.
  auto refused = block(m.encrypt_two({kB}, kB, "hi"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has<NoEligibleRecipientDevices>());
}

INSTANTIATE_TEST_SUITE_P(Omemo2, EncryptTwoTest, ::testing::Values(OmemoNamespace::Omemo2),
                         version_name);

// Adds nothing to the base; a class of its own lets the suite be instantiated with the legacy
// namespace.
class EncryptLegacyTest : public ManagerTest {};

// Follows a body all the way: the header key is decrypted as the peer, then opens the payload
// together with the iv.
TEST_P(EncryptLegacyTest, BodyReadByTheRecipient) {
  own_device();
  const std::uint32_t b1 = add_peer_device(kB);
  OmemoManager m = manager();
  auto sealed = block(m.encrypt_legacy({kB}, "hello"));
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  auto parsed = protocol::parse_encrypted(sealed->element);
  ASSERT_TRUE(parsed && parsed->payload);
  // One key for one peer device: the sending device doesn't address itself.
  ASSERT_EQ(parsed->keys.size(), 1u);
  // The session is new and unanswered, so its first message has to be a prekey message.
  EXPECT_TRUE(parsed->keys[0].prekey);
  auto key = peer_decrypt(kB, b1, sealed->element);
  ASSERT_TRUE(key) << key.error().to_string();
  auto body = protocol::decrypt_body_legacy(*key, parsed->iv, *parsed->payload);
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(std::string(body->begin(), body->end()), "hello");
}

// Checks both sides of the limit in one send: 1999 unanswered messages keep a device, 2000 retire
// it.
TEST_P(EncryptLegacyTest, UnansweredPrekeySessionRetiresAtTwoThousand) {
  own_device();
  const std::uint32_t b1 = add_peer_device(kB);
  const std::uint32_t b2 = add_peer_device(kB);
  OmemoManager m = manager();
  const SignalStore s = store();
  // Both sessions must exist beforehand, since the count is read from a stored session and a
  // device without one would just be prepared.
  ASSERT_TRUE(block(m.prepare_current_session(s, kB, b1, ns())));
  ASSERT_TRUE(block(m.prepare_current_session(s, kB, b2, ns())));
  advance_chain(kB, b1, 1999);
  advance_chain(kB, b2, 2000);
  base::log::ScopedLogCapture log;
  auto sealed = block(m.encrypt_legacy({kB}, "hello"));
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  EXPECT_EQ(protocol::addressed_devices(sealed->element), std::vector<std::uint32_t>{b1});
  // Retiring is not an omission: b2 gets no key, yet the result doesn't list it.
  EXPECT_TRUE(sealed->omitted.empty());
  // The retirement must be written to the database and not merely apply to this send.
  EXPECT_EQ(query_text("SELECT active FROM omemo_devices WHERE account='me@x' AND device_id=" +
                       std::to_string(b2)),
            "0");
  EXPECT_TRUE(logged(log,
                     "OMEMO legacy device inactive after 2000 unacknowledged "
                     "messages: b@x/" +
                         std::to_string(b2)));
}

TEST_P(EncryptLegacyTest, KeysOfExistingSessionsComeFirst) {
  own_device();
  const std::uint32_t b1 = add_peer_device(kB);
  const std::uint32_t b2 = add_peer_device(kB);
  OmemoManager m = manager();
  const SignalStore s = store();
  // Only b2 gets a session in advance, although b1 was added first; that makes the expected order
  // differ from the order of creation.
  ASSERT_TRUE(block(m.prepare_current_session(s, kB, b2, ns())));
  // Calls the wrapping step directly with 32 bytes of known material and no payload, the way a
  // bare key is sent.
  auto sealed =
      block(m.wrap_legacy_material({kB}, own_device(), Bytes(32, 7), Bytes(12, 1), std::nullopt));
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  EXPECT_EQ(protocol::addressed_devices(sealed->element), (std::vector<std::uint32_t>{b2, b1}));
  // Without a payload argument the element must not contain a payload child.
  EXPECT_EQ(sealed->element.child("payload", ns_uri(ns())), nullptr);
  // The peer gets back the very bytes that were wrapped.
  EXPECT_EQ(peer_decrypt(kB, b1, sealed->element), Bytes(32, 7));
}

// Our second device has a bundle and can get a key, but that must not rescue a message that no
// recipient can read.
TEST_P(EncryptLegacyTest, EveryRecipientDeviceFailingNamesEach) {
  const std::uint32_t mine = own_device();
  const std::uint32_t b1 = add_peer_device(kB, false);
  const std::uint32_t b2 = add_peer_device(kB, false);
  auto other = persisted("me-other@x");
  transport_.publish(kMe, bundle_node(ns(), other.device_id), "current",
                     bundle_element(ns(), other));
  auto s = store();
  std::vector<std::uint32_t> own_list = {mine, other.device_id};
  ASSERT_TRUE(block(s.replace_device_list(kMe, own_list)));
  OmemoManager m = manager();
  auto sealed = block(m.encrypt_legacy({kB}, "hello"));
  ASSERT_FALSE(sealed);
  const std::string prefix = "OMEMO legacy recipient session build failed: ";
  // The devices fail in the order they were added, so b1 opens the list and b2 follows after the
  // separator "; ".
  EXPECT_TRUE(sealed.error().to_string().starts_with(prefix + "b@x/" + std::to_string(b1) +
                                                     ": bundle response has no usable payload for"))
      << sealed.error().to_string();
  EXPECT_NE(sealed.error().to_string().find("; b@x/" + std::to_string(b2) + ": "),
            std::string::npos);
}

TEST_P(EncryptLegacyTest, NoRecipientFailsAtTheGathering) {
  own_device();
  OmemoManager m = manager();
  // No recipient at all and our own account as the sole recipient have to end the same way: own
  // devices don't count as recipients.
  for (std::vector<std::string> recipients :
       {std::vector<std::string>{}, std::vector<std::string>{kMe}}) {
    auto sealed = block(m.encrypt_legacy(recipients, "hello"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().to_string(), "OMEMO legacy has no recipient devices");
  }
}

INSTANTIATE_TEST_SUITE_P(Legacy, EncryptLegacyTest, ::testing::Values(OmemoNamespace::Legacy),
                         version_name);

}  // namespace encrypt_test
}  // namespace
