/*
 * Drives the OMEMO session operations end to end against a test database, once per protocol
 * version, and then checks the library callbacks on a bare in-memory store. Alice and Bob are two
 * accounts in the same database, so a count over rows that both may own names the account. The
 * helpers open a store handle for each step and run the coroutines to their end, so what one step
 * leaves for the next goes through the tables. The usual path is identities, then Bob's session
 * from Alice's bundle, then a message from Bob that Alice reads, followed by SQL checks on what
 * was or was not written back.
 */
#include "tessarin_crypto/omemo/session.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/store_glue.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace {
namespace session_test {

using namespace tessarin_crypto::omemo;
using session::Bytes;
using session::SignalProtocol;
using tessarin_crypto::secret::SecretBytes;

constexpr const char* kAlice = "alice@example.org";
constexpr const char* kBob = "bob@example.org";

// Builds the bundle from the public parts alone: ids, public keys and the signature over the
// signed prekey. The private records stay in the identity, as they would on the device that owns
// them.
device::OmemoBundle bundle_of(const session::GeneratedIdentity& identity) {
  device::OmemoBundle bundle;
  bundle.identity_key = identity.identity_public;
  bundle.signed_prekey_public = identity.signed_prekey_public;
  bundle.signed_prekey_signature = identity.signed_prekey_signature;
  bundle.signed_prekey_id = identity.signed_prekey_id;
  bundle.device_id = identity.device_id;
  for (const auto& prekey : identity.prekeys)
    bundle.prekeys.push_back({prekey.id, prekey.public_key});
  return bundle;
}

using KeyStep = std::move_only_function<base::Result<int>(const SecretBytes&)>;

// The parameter picks the protocol version: true is OMEMO 2, false the legacy namespace. It
// decides the namespace of both stores as well as the flag given to each operation, and the two
// have to agree.
class SessionTest : public tessarin_data::db::test_support::DatabaseTest,
                    public ::testing::WithParamInterface<bool> {
 protected:
  bool omemo2() const { return GetParam(); }
  store::SignalStore alice() {
    return store::SignalStore(pool(), kAlice, std::string(device::namespace_uri(omemo2())));
  }
  store::SignalStore bob() {
    return store::SignalStore(pool(), kBob, std::string(device::namespace_uri(omemo2())));
  }

  // Generates an identity and writes it, so the returned copy matches the stored rows. It throws
  // instead of asserting because gtest's fatal assertions work only in functions that return void.
  session::GeneratedIdentity identity_for(const store::SignalStore& s, std::uint32_t prekeys = 10) {
    auto identity = block(SignalProtocol::generate_identity_async(omemo2(), prekeys));
    if (!identity) throw std::runtime_error(identity.error().to_string());
    auto persisted = block(session::persist_generated_identity(s, *identity));
    if (!persisted) throw std::runtime_error(persisted.error().to_string());
    return std::move(*identity);
  }

  // A query without a value becomes -999, which none of the checks expects, so a missing row shows
  // up as a failed comparison and is not taken for 0.
  std::int64_t number(const std::string& sql) {
    return std::stoll(query_text(sql).value_or("-999"));
  }

  // Bob has a session with Alice's device, built from her bundle.
  void setup() {
    // The lower-case name means gtest does not call this by itself: a test that needs the session
    // calls it first. It leaves Alice without a session row, since she gets one only by reading a
    // message from Bob, and the tests that count her sessions from 0 rely on that.
    a_ = identity_for(alice());
    b_ = identity_for(bob());
    auto bs = bob();
    auto built = block(SignalProtocol::build_session(bs, omemo2(), kAlice, bundle_of(a_)));
    ASSERT_TRUE(built) << built.error().to_string();
  }

  // Each call loads and advances Bob's stored session, so two calls with equal material still give
  // different messages. They stay prekey messages until Bob has read an answer from Alice.
  session::EncryptedKeyMessage bob_sends(const Bytes& material) {
    auto bs = bob();
    auto sent = block(SignalProtocol::encrypt(bs, kAlice, a_.device_id, material, omemo2()));
    if (!sent) throw std::runtime_error(sent.error().to_string());
    return std::move(*sent);
  }

  // Reads as Alice and runs the step on the decrypted key. The default step returns 1 for the
  // tests that look only at the key or the error; the int is there because decrypt_with needs a
  // result type.
  session::DecryptResult<std::pair<session::DecryptedKey, int>> alice_reads(
      const session::EncryptedKeyMessage& m,
      KeyStep step = [](const SecretBytes&) -> base::Result<int> { return 1; }) {
    auto as = alice();
    return block(SignalProtocol::decrypt_with<int>(as, omemo2(), kBob, b_.device_id, m.message,
                                                   m.prekey, std::move(step)));
  }

  // Both are filled by setup(), and the later steps address the devices by the ids in them.
  // BadBundlesWriteNothing fills only the first.
  session::GeneratedIdentity a_;
  session::GeneratedIdentity b_;
};

TEST_P(SessionTest, GeneratedIdentityShape) {
  auto identity = identity_for(alice(), 100);
  EXPECT_EQ(identity.signed_prekey_id, 1u);
  EXPECT_EQ(identity.device_id, identity.registration_id);
  ASSERT_EQ(identity.prekeys.size(), 100u);
  EXPECT_EQ(identity.prekeys.front().id, 1u);
  EXPECT_EQ(identity.prekeys.back().id, 100u);
  // A legacy key carries the type byte 0x05 in front of its 32 bytes, which makes 33; OMEMO 2 keys
  // are published as the bare 32 bytes.
  const std::size_t size = omemo2() ? 32 : 33;
  EXPECT_EQ(identity.identity_public.size(), size);
  EXPECT_EQ(identity.signed_prekey_public.size(), size);
  EXPECT_EQ(identity.prekeys[0].public_key.size(), size);
  if (!omemo2()) EXPECT_EQ(identity.identity_public[0], 0x05);
  // Ids start at 1, so 100 prekeys take 1 to 100 and the next free id is 101.
  EXPECT_EQ(number("SELECT next_prekey_id FROM omemo_own"), 101);
  // A second identity replaces the one own row.
  auto second = identity_for(alice(), 0);
  // The row count stays at 1 and the device id is the new one, so persisting replaces the
  // account's own row and does not add another.
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_own"), 1);
  EXPECT_EQ(number("SELECT device_id FROM omemo_own"), second.device_id);
}

TEST_P(SessionTest, PrekeyMessageIsConsumedAndReplaced) {
  setup();
  const Bytes material(32, 0x42);
  auto m = bob_sends(material);
  EXPECT_TRUE(m.prekey);
  auto read = alice_reads(m);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(Bytes(read->first.key.view().begin(), read->first.key.view().end()), material);
  // Only OMEMO 2 reports the sender's ratchet key and counter along with the key.
  EXPECT_EQ(read->first.ratchet.has_value(), omemo2());
  // Bob's message used up one of the ten prekeys and the read put a new one in its place, so the
  // count is 10 again.
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_prekeys WHERE account = 'alice@example.org'"), 10);
  // Ids 1 to 10 left the next id at 11. The one replacement took 11, which moves it to 12; ids are
  // not reused.
  EXPECT_EQ(number("SELECT next_prekey_id FROM omemo_own WHERE account = 'alice@example.org'"), 12);
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_prekeys WHERE account = 'alice@example.org' AND "
                   "prekey_id = 11"),
            1);
}

TEST_P(SessionTest, FailedStepAfterAUsedPrekeyStillWritesBack) {
  setup();
  auto m = bob_sends(Bytes(32, 1));
  // The step fails after the decryption has gone through. The caller gets the step's error, yet
  // the prekey is spent and the session exists, so both must still reach the database.
  auto read = alice_reads(
      m, [](const SecretBytes&) -> base::Result<int> { return base::fail("payload refused"); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().root_cause(), "payload refused");
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_sessions WHERE account = 'alice@example.org'"), 1);
  EXPECT_EQ(number("SELECT next_prekey_id FROM omemo_own WHERE account = 'alice@example.org'"), 12);
}

TEST_P(SessionTest, DuplicateMessageIsRefusedWithItsCode) {
  setup();
  // Alice has to read a prekey message first: that gives her the session on which she can answer.
  ASSERT_TRUE(alice_reads(bob_sends(Bytes(32, 1))));
  // Alice answers so that Bob's next message is a plain one.
  auto as = alice();
  auto reply = block(SignalProtocol::encrypt(as, kBob, b_.device_id, Bytes(32, 2), omemo2()));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->prekey);
  auto bs = bob();
  // Reading the answer tells Bob's session that Alice has it, and from here on his messages are
  // plain ones.
  ASSERT_TRUE(block(SignalProtocol::decrypt_with<int>(
      bs, omemo2(), kAlice, a_.device_id, reply->message, false,
      [](const SecretBytes&) -> base::Result<int> { return 0; })));
  auto plain = bob_sends(Bytes(32, 3));
  EXPECT_FALSE(plain.prekey);
  ASSERT_TRUE(alice_reads(plain));
  // Keeps the stored session as hex text, to show below that a refused duplicate leaves the record
  // byte for byte as it was.
  const auto before =
      query_text("SELECT hex(record) FROM omemo_sessions WHERE account = 'alice@example.org'");
  auto again = alice_reads(plain);
  ASSERT_FALSE(again);
  // A refusal by the library carries its code, so a caller can tell a duplicate from other
  // failures without parsing the text.
  ASSERT_TRUE(again.error().cipher_error);
  EXPECT_EQ(again.error().cipher_error->code, session::kDuplicateMessage);
  EXPECT_EQ(again.error().message(), "session_cipher_decrypt failed: -1001");
  EXPECT_EQ(
      query_text("SELECT hex(record) FROM omemo_sessions WHERE account = 'alice@example.org'"),
      before);
}

TEST_P(SessionTest, ProbeWritesNothing) {
  setup();
  auto m = bob_sends(Bytes(32, 9));
  auto as = alice();
  // The probe decrypts on the loaded copy and drops the changes. The checks below find no session,
  // the next id still at 11 and all ten prekeys, so the same message can still be read for real.
  auto probed =
      block(SignalProtocol::decrypt_probe(as, omemo2(), kBob, b_.device_id, m.message, m.prekey));
  ASSERT_TRUE(probed) << probed.error().to_string();
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_sessions WHERE account = 'alice@example.org'"), 0);
  EXPECT_EQ(number("SELECT next_prekey_id FROM omemo_own WHERE account = 'alice@example.org'"), 11);
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_prekeys WHERE account = 'alice@example.org'"), 10);
}

TEST_P(SessionTest, BatchResultsPerTarget) {
  setup();
  auto bs = bob();
  // An empty target list is a success with an empty result, not an error.
  auto none = block(SignalProtocol::encrypt_batch(bs, {}, Bytes(32, 1), omemo2()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The same device stands before and after an unknown one. A failed target fills its own slot
  // with an error and does not stop the targets behind it.
  auto batch = block(SignalProtocol::encrypt_batch(
      bs, {{kAlice, a_.device_id}, {kAlice, 4242}, {kAlice, a_.device_id}}, Bytes(32, 1),
      omemo2()));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_TRUE((*batch)[0] && (*batch)[0]->prekey);
  ASSERT_FALSE((*batch)[1]);
  EXPECT_EQ((*batch)[1].error().message(), "session_cipher_encrypt failed: -1000");
  ASSERT_TRUE((*batch)[2]);
  // The plaintext is the same, but the second message is encrypted on the session as the first one
  // left it.
  EXPECT_NE((*batch)[0]->message, (*batch)[2]->message);
  // One row for Alice's device and none for device 4242: the failed target leaves no session
  // behind.
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_sessions WHERE account = 'bob@example.org'"), 1);
  auto missing = block(SignalProtocol::encrypt(bs, kAlice, 4242, Bytes(32, 1), omemo2()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session_cipher_encrypt failed: -1000");
  // Both messages read in order: the stored session is the one after the second.
  auto first = alice_reads({true, (*batch)[0]->message});
  ASSERT_TRUE(first);
  // Works only if the batch carried the session from its first target to its third and stored the
  // last state.
  auto second = alice_reads({(*batch)[2]->prekey, (*batch)[2]->message});
  ASSERT_TRUE(second) << second.error().to_string();
}

TEST_P(SessionTest, BadBundlesWriteNothing) {
  a_ = identity_for(alice());
  auto bs = bob();
  auto bundle = bundle_of(a_);
  auto no_sig = bundle;
  // An empty signature is refused with an error that names the contact, before anything is stored.
  no_sig.signed_prekey_signature.clear();
  auto result = block(SignalProtocol::build_session(bs, omemo2(), kAlice, no_sig));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "bundle for alice@example.org has an empty signed-prekey signature");
  auto no_prekeys = bundle;
  no_prekeys.prekeys.clear();
  result = block(SignalProtocol::build_session(bs, omemo2(), kAlice, no_prekeys));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "bundle has no one-time pre-keys");
  auto bad_identity = bundle;
  // Keeps the key's size and changes only its content, so a check of the length alone would not
  // refuse it.
  bad_identity.identity_key.assign(bundle.identity_key.size(), 0xff);
  result = block(SignalProtocol::build_session(bs, omemo2(), kAlice, bad_identity));
  ASSERT_FALSE(result);
  // Counted over all accounts: none of the three refused bundles left a session or an identity.
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_sessions"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_identities"), 0);
}

TEST_P(SessionTest, FailedIdentityWriteLeavesEverythingAsLoaded) {
  setup();
  auto m = bob_sends(Bytes(32, 5));
  // Makes the write-back fail in the middle. Alice meets Bob's identity for the first time here,
  // so flushing her store has to insert it and hits the trigger.
  exec(
      "CREATE TRIGGER refuse_identity BEFORE INSERT ON omemo_identities BEGIN "
      "SELECT RAISE(ABORT, 'identity refused'); END");
  auto failed = alice_reads(m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().root_cause(), "identity refused");
  // Session, prekeys and next id are as they were before the read, because the whole write-back is
  // one transaction.
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_sessions WHERE account = 'alice@example.org'"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_prekeys WHERE account = 'alice@example.org'"), 10);
  EXPECT_EQ(number("SELECT next_prekey_id FROM omemo_own WHERE account = 'alice@example.org'"), 11);
  exec("DROP TRIGGER refuse_identity");
  // The same message can be read once the trigger is gone, since the prekey it needs was never
  // removed.
  auto read = alice_reads(m);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(Bytes(read->first.key.view().begin(), read->first.key.view().end()), Bytes(32, 5));
}

TEST_P(SessionTest, RecordHelpers) {
  setup();
  auto protocol = SignalProtocol::create();
  ASSERT_TRUE(protocol);
  auto bs = bob();
  auto record = block(bs.load_session(kAlice, a_.device_id));
  ASSERT_TRUE(record && *record);
  // Bob has built the session but has had no answer, so his prekey message still counts as
  // unacknowledged.
  EXPECT_TRUE(*protocol->pending_prekey_session((*record)->view()));
  auto state = protocol->sender_chain_state((*record)->view());
  ASSERT_TRUE(state && *state);
  // He has not sent anything on it either, so the sending chain is at index 0.
  EXPECT_EQ((*state)->first, 0u);
  auto bad = protocol->pending_prekey_session(Bytes{1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "session_record_deserialize failed");
  // One key in both forms comes to the same stored bytes.
  auto stored = protocol->canonical_remote_identity(omemo2(), a_.identity_public);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 33u);
  // Takes the legacy form from the key pair whichever version runs, so that the OMEMO 2 run
  // compares two different encodings of one key.
  auto legacy_form = protocol->identity_public_encoded(false, a_.identity_key_pair.view());
  ASSERT_TRUE(legacy_form);
  EXPECT_EQ(*protocol->canonical_remote_identity(false, *legacy_form), *stored);
  auto ed = protocol->identity_public_encoded(true, a_.identity_key_pair.view());
  auto mont_form = protocol->signed_prekey_public_from_record(true, a_.signed_prekey_record.view());
  ASSERT_TRUE(ed && mont_form);
  EXPECT_EQ(ed->size(), 32u);
  // What the helper reads from the private record must match what the identity published, in the
  // form of the version under test.
  EXPECT_EQ(*protocol->signed_prekey_public_from_record(omemo2(), a_.signed_prekey_record.view()),
            a_.signed_prekey_public);
  EXPECT_EQ(
      *protocol->signed_prekey_signature_from_record(omemo2(), a_.signed_prekey_record.view()),
      a_.signed_prekey_signature);
  EXPECT_TRUE(protocol->validate_signed_prekey_record(a_.signed_prekey_record.view()));
  EXPECT_FALSE(protocol->validate_prekey_record(Bytes{9}));
  // Identity signatures: a 63-byte signature is refused before the key is looked at.
  auto scalar = protocol->own_identity_private_scalar(a_.identity_key_pair.view());
  ASSERT_TRUE(scalar);
  const Bytes msg{'h', 'i'};
  // Signs with the private half of the identity key; the check then uses its Ed25519 form, also in
  // the legacy run.
  auto sig = protocol->calculate_signature(scalar->view(), msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(protocol->verify_identity_signature(*ed, msg, *sig));
  EXPECT_FALSE(protocol->verify_identity_signature(*ed, Bytes{'h', 'o'}, *sig));
  EXPECT_FALSE(protocol->verify_identity_signature(*ed, msg, Bytes(sig->begin(), sig->end() - 1)));
}

// Names the two runs "legacy" and "omemo2" in the test output instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(BothVersions, SessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "omemo2" : "legacy"; });

// The callbacks on an in-memory store, without the library.
TEST(StoreGlue, Callbacks) {
  store_glue::SyncSignalStore s;
  // The address only points at the name, which is a literal here and so outlives it. The length
  // leaves out the closing zero.
  auto address = [](const char* name, int device) {
    return signal_protocol_address{name, std::strlen(name), device};
  };
  std::uint8_t record[] = {1, 2, 3};
  for (int d : {1, 2, 3}) {
    auto a = address("x@y", d);
    store_glue::store_session_func(&a, record, 3, nullptr, 0, &s);
  }
  auto other = address("z@y", 1);
  store_glue::store_session_func(&other, record, 3, nullptr, 0, &s);
  // Forgets the changes made by the four stores, so the counts below come from the deletions
  // alone.
  s.changed_sessions.clear();
  // Deletes by name, over all three devices of x@y, and returns how many went; z@y is left, as the
  // contains check shows. A name without sessions gives 0.
  EXPECT_EQ(store_glue::delete_all_sessions_func("x@y", 3, &s), 3);
  EXPECT_EQ(s.changed_sessions.size(), 3u);
  EXPECT_EQ(store_glue::delete_all_sessions_func("q@y", 3, &s), 0);
  auto gone = address("x@y", 1);
  // Deleting a session that is already gone returns 0, and the number of changed sessions stays at
  // 3.
  EXPECT_EQ(store_glue::delete_session_func(&gone, &s), 0);
  EXPECT_EQ(s.changed_sessions.size(), 3u);
  EXPECT_EQ(store_glue::contains_session_func(&other, &s), 1);

  signal_buffer* out = nullptr;
  EXPECT_EQ(store_glue::load_pre_key(&out, 7, &s), SG_ERR_INVALID_KEY_ID);
  store_glue::store_pre_key(7, record, 3, &s);
  EXPECT_EQ(store_glue::load_pre_key(&out, 7, &s), 0);
  // The loaded buffer belongs to the caller, and this call wipes it before freeing it because it
  // holds key material.
  signal_buffer_bzero_free(out);
  store_glue::remove_pre_key(7, &s);
  // Removing the same id twice lists it once, so one used prekey is not counted as two.
  store_glue::remove_pre_key(7, &s);
  EXPECT_EQ(s.removed_pre_keys, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(store_glue::load_pre_key(&out, 7, &s), SG_ERR_INVALID_KEY_ID);

  signal_buffer* pub = nullptr;
  signal_buffer* priv = nullptr;
  // An empty store has no key pair and says so with an error code, while the registration id below
  // comes back as 0. Starting from 99 shows that the callback really wrote it.
  EXPECT_EQ(store_glue::get_identity_key_pair(&pub, &priv, &s), -1);
  std::uint32_t id = 99;
  store_glue::get_local_registration_id(&s, &id);
  EXPECT_EQ(id, 0u);
  auto who = address("w@y", 5);
  std::uint8_t key[] = {5, 6};
  store_glue::save_identity(&who, key, 2, &s);
  // A null key means removal: the identity goes from the map, but both calls are recorded as
  // changes.
  store_glue::save_identity(&who, nullptr, 0, &s);
  EXPECT_EQ(s.changed_identities.size(), 2u);
  EXPECT_TRUE(s.identities.empty());
  // An identity the store does not know is accepted here, because the trust decision is not made
  // by this callback.
  EXPECT_EQ(store_glue::is_trusted_identity(&who, key, 2, &s), 1);
}

}  // namespace session_test
}  // namespace
