/*
 * Checks what receiving an encrypted message yields and what it leaves behind, from the first key
 * exchange to sessions that have fallen out of step. Typically a test lets peer B encrypt through
 * from_b, feeds the element to decrypt or body_of, and compares the body or error with the
 * messages the transport recorded and the rows in the database. The order of calls matters:
 * acknowledge stands where B must have taken in something of ours before it encrypts again. The
 * general tests run for both OMEMO namespaces, with branches or skips where these differ, and the
 * repair tests for the legacy one only.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_crypto/omemo/manager/repair.hpp"

namespace {
namespace decrypt_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;

constexpr const char* kB = "b@x";

using DecryptTest = ReceiveTest;

TEST_P(DecryptTest, KeyExchangeThenPlainMessagesOpenOnceEach) {
  const std::uint32_t device = add_peer_device(kB);
  // No session is prepared, so this message has to bring the key exchange itself, and one decrypt
  // call both builds the session and opens the text.
  const xmpp::Element first = from_b(device, "hello");
  auto opened = decrypt(first);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(*opened);
  EXPECT_EQ((*opened)->body, "hello");
  ASSERT_TRUE((*opened)->sender);
  EXPECT_EQ((*opened)->sender->jid, kB);
  EXPECT_EQ((*opened)->sender->device_id, device);
  EXPECT_EQ((*opened)->sender->omemo2, omemo2());
  EXPECT_FALSE((*opened)->sender->fingerprint.empty());
  // A legacy key exchange is answered with a key transport; OMEMO 2 sends nothing.
  EXPECT_EQ(transport_.messages.size(), omemo2() ? 0u : 1u);

  // The same ciphertext again (the archive, the push helper): nothing to deliver.
  EXPECT_EQ(body_of(first), "<none>");
  EXPECT_EQ(body_of(from_b(device, "plain")), "plain");
  EXPECT_EQ(body_of(from_b(device, "again")), "again");
  // A claim in progress has a negative timestamp and a finished one a positive, so a minimum above
  // zero proves that no message was left half claimed.
  EXPECT_EQ(query_text("SELECT MIN(created_ts) > 0 FROM omemo_decrypt_claims"), "1");
}

TEST_P(DecryptTest, AClaimInProgressIsTakenOverAfterTwoMinutes) {
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_EQ(body_of(from_b(device, "first")), "first");
  const xmpp::Element element = from_b(device, "claimed");
  // The claim key is derived from the encrypted key addressed to our device, so the seeded row
  // collides with the one decrypt wants to take for this element.
  const auto keys = protocol::find_keys_for(element, kMe, own_device());
  const std::string claim = SignalStore::decrypt_claim_key(keys[0].data);
  const std::int64_t now = store().now();
  // Leaves exactly one claim, begun `age` seconds ago. The minus sign marks it as in progress:
  // with now = 1000 and age = 121 the row holds -879.
  auto seed = [&](std::int64_t age) {
    exec("DELETE FROM omemo_decrypt_claims");
    exec(
        "INSERT INTO omemo_decrypt_claims (account, namespace, msg_key, created_ts) VALUES "
        "('me@x', '" +
        ns_uri(ns()) + "', '" + claim + "', " + std::to_string(-(now - age)) + ")");
  };
  // At 100 seconds the claim still belongs to whoever took it, so nothing is delivered. The
  // session must stay untouched too, or the same element could not open below.
  seed(100);
  EXPECT_EQ(body_of(element), "<none>");
  // One second past the limit of 120 the holder counts as gone, and the message is decrypted after
  // all.
  seed(121);
  EXPECT_EQ(body_of(element), "claimed");
}

TEST_P(DecryptTest, HostileInputFailsWithoutAdvancingTheSession) {
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_EQ(body_of(from_b(device, "first")), "first");
  const xmpp::Element original = from_b(device, "secret words");

  // A flipped payload byte.
  auto parsed = protocol::parse_encrypted(original);
  // Works on a copy of the payload and leaves the keys alone, so the session can still open the
  // key and the failure comes from the payload. The original stays intact for the end of the test.
  Bytes flipped = *parsed->payload;
  flipped[0] ^= 1;
  const xmpp::Element tampered =
      omemo2() ? protocol::build_encrypted_two(device, {{kMe, {parsed->keys[0]}}}, flipped)
               : protocol::build_encrypted_legacy({parsed->iv, parsed->keys, flipped, device});
  // Immediate is the mode that would reset a session on the spot, which gives the check for an
  // untouched health table its meaning.
  auto failed = decrypt(tampered, LegacyRepairMode::Immediate);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("OMEMO session decrypt from " + who(device) + ": "))
      << failed.error().message();
  EXPECT_EQ(claims(), 1);  // the first message's; this one's was released
  // A payload error repairs nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_session_health WHERE failure_count > 0"), 0);

  // A key encrypted for another device, labelled ours.
  const std::uint32_t other = add_peer_device(kB);
  // Key and sender are made to disagree: the key comes from a message of B's second device, while
  // the rebuilt element names the first device and has the first device's payload.
  const xmpp::Element foreign_source = from_b(other, "for someone else");
  auto foreign_keys = protocol::parse_encrypted(foreign_source)->keys;
  auto foreign_parsed = protocol::parse_encrypted(original);
  foreign_parsed->keys = foreign_keys;
  const xmpp::Element mislabelled =
      omemo2()
          ? protocol::build_encrypted_two(device, {{kMe, foreign_keys}}, foreign_parsed->payload)
          : protocol::build_encrypted_legacy(*foreign_parsed);
  EXPECT_FALSE(decrypt(mislabelled));

  // The untouched original still decrypts; its plaintext is nowhere in the database file.
  EXPECT_EQ(body_of(original), "secret words");
  // The database has to be closed before its file is read directly, since open connections may
  // hold content that has not reached the file yet. Nothing after this point may use the pool.
  block(pool().close());
  pool_.reset();
  std::ifstream file(data_dir() / "tessarin.db", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  // An unreadable file would give an empty string, in which the search below finds nothing and
  // passes without having tested anything.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("secret words"), std::string::npos);
}

TEST_P(DecryptTest, ForeignElementAndMissingKey) {
  const std::uint32_t device = add_peer_device(kB);
  auto foreign = decrypt(xmpp::Element("encrypted", "urn:example:other"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "not an OMEMO <encrypted> element");

  // These bytes are no valid key and need not be: the element addresses only devices 11 and 12, so
  // the lookup for our own id ends before a decryption is tried.
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const xmpp::Element elsewhere =
      omemo2() ? protocol::build_encrypted_two(
                     device, {{kMe, {{bytes, 11, false}, {bytes, 12, false}}}}, Bytes{1})
               : protocol::build_encrypted_legacy(
                     {Bytes(12, 1), {{bytes, 11, false}, {bytes, 12, false}}, Bytes{1}, device});
  auto missing = decrypt(elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), who(device) + " did not encrypt to our device " +
                                           std::to_string(own_device()) +
                                           "; it addressed [11, 12]");
  // A legacy sender is told of our device with a key transport over a new session.
  ASSERT_EQ(transport_.messages.size(), omemo2() ? 0u : 1u);
  if (!omemo2()) {
    EXPECT_EQ(transport_.messages[0].first, kB);
  }
  // Not again within 600 s.
  auto again = decrypt(elsewhere);
  ASSERT_FALSE(again);
  // The time limit holds back the key transport alone. The caller still gets the full error the
  // second time.
  EXPECT_EQ(again.error().message(), missing.error().message());
  EXPECT_EQ(transport_.messages.size(), omemo2() ? 0u : 1u);
}

TEST_P(DecryptTest, MessageWithoutSessionBuildsOneAndIsReportedUnread) {
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_EQ(body_of(from_b(device, "first")), "first");
  // B repeats its key exchange until it has heard from us. Without this step the message after the
  // deletion could rebuild the session by itself, and the case under test would not arise.
  acknowledge(device);
  // Our session row is lost (a restored backup without it); B goes on with its session.
  exec("DELETE FROM omemo_sessions WHERE account='me@x'");
  // The text of this message is lost for good: the session built in response is a new one and has
  // no keys for what B encrypted under the old.
  auto lost = decrypt(from_b(device, "lost"));
  ASSERT_FALSE(lost);
  const std::string expected =
      (omemo2() ? "OMEMO:2 message from " : "OMEMO legacy message from ") + who(device) +
      " arrived with no session (session established; the next message should decrypt)";
  EXPECT_EQ(lost.error().message(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_sessions WHERE account='me@x'"), 1);
  // Legacy: the key transport of the new session.
  EXPECT_EQ(transport_.messages.size(), omemo2() ? 1u : 2u);
  // After our next message, B's replies decrypt over the new session.
  acknowledge(device);
  EXPECT_EQ(body_of(from_b(device, "after")), "after");
}

TEST_P(DecryptTest, GroupEnvelopeNeedsItsRecipient) {
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_EQ(body_of(from_b(device, "first")), "first");
  // Only OMEMO 2 wraps the text in an envelope with a recipient, so legacy has nothing to compare.
  if (!omemo2()) GTEST_SKIP() << "OMEMO 2 only";
  const std::string room = "room@muc.x";
  SceVerificationContext group = context(true);
  group.recipient = room;
  auto in_room = decrypt(from_b(device, "to the room", room), LegacyRepairMode::Off, group);
  ASSERT_TRUE(in_room && *in_room) << (in_room ? "" : in_room.error().to_string());
  EXPECT_EQ((*in_room)->body, "to the room");
  // Same sender and session as before, but the envelope names another room than the context. It
  // must be refused, or a message written for one room could be shown in another.
  auto wrong = decrypt(from_b(device, "elsewhere", "other@muc.x"), LegacyRepairMode::Off, group);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("SCE <to> affix does not match the stanza recipient"),
            std::string::npos);
}

TEST_P(DecryptTest, AChainOfOneHundredSevenMessagesBringsTwoHeartbeats) {
  if (!omemo2()) GTEST_SKIP() << "OMEMO 2 only";
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_EQ(body_of(from_b(device, "first")), "first");
  acknowledge(device);  // B's next messages start a new chain at counter 0
  const std::size_t before = transport_.messages.size();
  std::vector<std::size_t> heartbeats;  // after which message of the chain
  // B does not read the first heartbeat inside the loop, so its chain runs on without a ratchet
  // step and the counter keeps rising.
  for (std::size_t n = 1; n <= 107; ++n) {
    const std::size_t sent = transport_.messages.size();
    ASSERT_EQ(body_of(from_b(device, "n")), "n");
    if (transport_.messages.size() != sent) heartbeats.push_back(n);
  }
  // Counters start at 0, so message 54 has counter 53 and message 107 has counter 106: one
  // heartbeat at each multiple of 53, and none at counter 0.
  EXPECT_EQ(heartbeats, (std::vector<std::size_t>{54, 107}));
  // The loop notes that something was sent, not how much; the total pins it to one transport
  // message per heartbeat.
  EXPECT_EQ(transport_.messages.size(), before + 2);
  // B reads them.
  EXPECT_TRUE(peer_decrypt(kB, device, transport_.messages.back().second));
}

TEST_P(DecryptTest, FailedDiscoveryStillDeliversTheMessage) {
  const std::uint32_t device = add_peer_device(kB);
  // The trigger makes the database reject new notice rows, which breaks the bookkeeping about the
  // sender but not the decryption. The failure may only be logged, as losing a readable message
  // over it would be worse.
  exec(
      "CREATE TRIGGER refuse_notices BEFORE INSERT ON omemo_trust_notice_batches BEGIN "
      "SELECT RAISE(ABORT, 'notices refused'); END");
  base::log::ScopedLogCapture log;
  auto opened = decrypt(from_b(device, "still here"));
  ASSERT_TRUE(opened && *opened) << (opened ? "none" : opened.error().to_string());
  EXPECT_EQ((*opened)->body, "still here");
  EXPECT_TRUE(logged(log, "sender discovery for " + who(device) + " failed: "));
}

// Our legacy session row rolled back past a ratchet step, as a restored backup does.
class DecryptRepairTest : public ReceiveTest {
 protected:
  // Returns a message that our restored record cannot read, not yet passed to decrypt, so that the
  // caller picks the repair mode. The record is saved after "first" and put back after "third".
  // The SQL selects by account alone and thus relies on this being the account's only session.
  xmpp::Element drifted(std::uint32_t device) {
    EXPECT_EQ(body_of(from_b(device, "first")), "first");
    acknowledge(device);
    const std::string saved =
        query_text("SELECT hex(record) FROM omemo_sessions WHERE account='me@x'").value();
    EXPECT_EQ(body_of(from_b(device, "second")), "second");
    OmemoManager m = manager();
    // This sends B a newer ratchet key of ours. Once B has read it, "third" and later messages
    // depend on that key, which the saved record does not contain.
    EXPECT_TRUE(block(m.send_legacy_key_transport(kB, device)));
    acknowledge(device);
    EXPECT_EQ(body_of(from_b(device, "third")), "third");
    exec("UPDATE omemo_sessions SET record = x'" + saved + "' WHERE account='me@x'");
    return from_b(device, "unreadable");
  }
};

TEST_P(DecryptRepairTest, ImmediateRepairsAtTheFailure) {
  const std::uint32_t device = add_peer_device(kB);
  const xmpp::Element message = drifted(device);
  // The session is replaced within this call, yet the result is still an error: the repair helps
  // later messages, not this one.
  auto failed = decrypt(message, LegacyRepairMode::Immediate);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().ends_with(" (session reset; the next message should decrypt)"))
      << failed.error().message();
  acknowledge(device);  // the key transport of the new session
  EXPECT_EQ(body_of(from_b(device, "healed")), "healed");
}

TEST_P(DecryptRepairTest, DeferredMarksForTheSweep) {
  const std::uint32_t device = add_peer_device(kB);
  const xmpp::Element message = drifted(device);
  auto failed = decrypt(message, LegacyRepairMode::Deferred);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("OMEMO session decrypt from " + who(device) +
                                                   ": session_cipher_decrypt failed: "))
      << failed.error().message();
  // The ending would promise a repair that has not happened yet; in this mode the failure is only
  // counted.
  EXPECT_FALSE(failed.error().message().ends_with("should decrypt)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_session_health WHERE failure_count = 1"), 1);
  OmemoManager m = manager();
  // The sweep finds the session by the failure recorded above and reports how many it repaired. An
  // error becomes 0 and fails the comparison.
  EXPECT_EQ(block(m.repair_pending_sessions()).value_or(0), 1u);
  acknowledge(device);
  EXPECT_EQ(body_of(from_b(device, "healed")), "healed");
}

// Legacy only, because drifted relies on a legacy key transport to move the ratchet.
INSTANTIATE_TEST_SUITE_P(Versions, DecryptRepairTest, ::testing::Values(OmemoNamespace::Legacy),
                         version_name);

INSTANTIATE_TEST_SUITE_P(Versions, DecryptTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

}  // namespace decrypt_test
}  // namespace
