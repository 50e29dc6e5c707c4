// The encryption policy on the process-wide database: the mode read and its failure, plaintext
// refused in private rooms, room recipients, sealing without a connection (bodies and bodiless
// payloads), notices stored once, trust notices in each contact's chat, and trust claims
// replayed or applied as they arrive.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "data_dirs.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_proto/feedback.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/encryption_notices.hpp"
#include "tessarin_proto/ops/encryption_seal.hpp"
#include "tessarin_proto/trust_message.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_test::proto {
namespace {
namespace encryption_policy_test {

namespace encryption = tessarin_proto::ops::encryption;
namespace events = tessarin_proto::events;
namespace feedback = tessarin_proto::feedback;
namespace tm = tessarin_proto::trust_message;
namespace store = tessarin_crypto::omemo::store;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::OmemoDeviceTrust;
using tessarin_core::enums::OmemoTrustMode;
using tessarin_crypto::omemo::device::OmemoNamespace;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;

// A stored-form key whose last byte tells it apart.
store::Bytes stored_key(std::uint8_t n) {
  // The stored form is 33 bytes long: the 0x05 prefix, then 32 bytes of key body. The caller's
  // number lands at index 32, so stored_key(5) and stored_key(8) differ in that one byte and
  // compare unequal.
  store::Bytes key(33, 0);
  key[0] = 0x05;
  key[1] = 9;
  key[32] = n;
  return key;
}

// The time stamped on the pending claims a test stores.
std::int64_t claim_time = 0;

class EncryptionPolicyTest : public ::testing::Test {
 protected:
  // Every fixture object takes the next number, so tests in one process work as pol0@x, pol1@x and
  // so on, and rows left by one test don't show up in another's counts. The recorder is
  // subscribed, and the subscription waited for, before a test body can publish anything.
  EncryptionPolicyTest() : account_(fmt::format("pol{}@x", next_account_++)) {
    auto recorder = rt::start<EventRecorder>(loop_.executor(), record_);
    EXPECT_TRUE(block(bus_.send(events::SubscribeEvents<EventRecorder>{recorder})));
  }
  // The feedback switch is shared by the whole process. Turning it back on here keeps a test that
  // switched it off from silencing the notices expected by the next one.
  ~EncryptionPolicyTest() override { feedback::set_show_feedback_messages(true); }

  // Runs the task on the fixture's own loop and waits for its result, which lets a test body read
  // as plain sequential code and lets lambdas capture locals by reference.
  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  // A statement with the test's account as ?1.
  template <class... Values>
  void exec(const std::string& text, const Values&... values) {
    // Account and values are captured by reference, which holds because block does not return
    // until the statement has run. The ASSERT below returns from exec alone; the test body carries
    // on with the failure recorded.
    auto ran = block(database().run([&](SQLite::Database& db) -> base::Result<void> {
      SQLite::Statement statement(db, text);
      statement.bind(1, account_);
      // The extra values start at ?2, since ?1 is the account. The comma fold below evaluates from
      // left to right, so index++ follows the order of the arguments.
      int index = 2;
      (statement.bind(index++, values), ...);
      statement.exec();
      return base::ok();
    }));
    ASSERT_TRUE(ran) << ran.error().to_string();
  }

  // The query must hold one '{}' for the account: a second one would have no argument, and any
  // other brace would be read as part of the format. fmt::runtime is needed because the text isn't
  // a compile-time constant.
  std::optional<std::string> text(const std::string& sql) {
    return query_text(fmt::format(fmt::runtime(sql), account_));
  }

  store::SignalStore omemo(OmemoNamespace ns = OmemoNamespace::Omemo2) const {
    return store::SignalStore(database(), account_,
                              std::string(tessarin_crypto::omemo::device::namespace_uri(ns)));
  }

  tm::ClaimContext claims() const { return {database(), account_, bus_}; }

  // The events published since the last call, once a marker published after them has arrived.
  std::vector<std::string> published() {
    // The marker includes seen_, which grows by at least one with each call, so a marker recorded
    // by an earlier call in the same test can't be mistaken for this one.
    const std::string marker = fmt::format("end-{}-{}", account_, seen_);
    bus_.do_send(events::PublishEvent::from(events::OmemoTrustChanged{marker}));
    EXPECT_TRUE(rt::test_support::eventually([&] {
      for (const auto& e : record_->of<events::OmemoTrustChanged>()) {
        if (e.chat_id == marker) return true;
      }
      return false;
    }));
    // The record keeps everything from the start of the test, so the marker is cut off the end and
    // the part already handed out off the front. With one MessageReceived on the first call, names
    // holds two entries, one is returned and seen_ becomes 2, counting the marker. This relies on
    // nothing being published after the marker.
    auto names = record_->names();
    names.pop_back();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(seen_));
    seen_ += names.size() + 1;
    return names;
  }

  // An empty body gives a message with no body element at all, which is how the tests build
  // bodiless stanzas.
  static xmpp::Element chat_message(std::string_view body) {
    auto m = xmpp::make_message(xmpp::MessageType::Chat);
    if (!body.empty())
      m.append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(body));
    return m;
  }

  // Static because gtest builds a new fixture object for each test; an ordinary member would start
  // at 0 again and give them all the same account.
  static inline int next_account_ = 0;
  // How many entries of the record earlier calls of published() have consumed, their markers
  // included.
  std::size_t seen_ = 0;
  std::string account_;
  // Has to stay above bus_, whose initializer already uses this loop's executor. Members are
  // destroyed in reverse order, so the bus address goes before the loop.
  rt::Arbiter loop_{"encryption-policy-test"};
  rt::Addr<events::EventBus> bus_ = rt::start<events::EventBus>(loop_.executor());
  // Shared with the recorder on the loop: the recorder writes events into it while the test reads
  // them.
  std::shared_ptr<EventRecord> record_ = std::make_shared<EventRecord>();
};

// Separates three situations: a known mode, a mode that can't be understood or was never stored
// (both read as plaintext), and a read that fails. The last must come out as an error, since
// taking it for plaintext would let a private message leave unsealed.
TEST_F(EncryptionPolicyTest, ModeReadFailsOnADatabaseErrorAndStopsTheSeal) {
  exec("INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'two@x', 'omemo2')");
  exec("INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'odd@x', 'odd')");
  struct ModeCase {
    std::string chat;
    ChatEncryptionMode mode;
  };
  for (const ModeCase& c : {ModeCase{"two@x", ChatEncryptionMode::Omemo2},
                            ModeCase{"odd@x", ChatEncryptionMode::Plaintext},
                            ModeCase{"none@x", ChatEncryptionMode::Plaintext}}) {
    auto mode = block(encryption::chat_encryption_mode(account_, c.chat));
    ASSERT_TRUE(mode) << c.chat;
    EXPECT_EQ(*mode, c.mode) << c.chat;
  }

  // With the table renamed away, the reads below fail in the database itself instead of finding no
  // row. The name is put back before any result is checked, because other tests use the same
  // database.
  query_text("ALTER TABLE chat_encryption RENAME TO chat_encryption_away");
  auto failed = block(encryption::chat_encryption_mode(account_, "two@x"));
  // This variant turns the same failure into Plaintext.
  const auto labelled = block(encryption::chat_encryption_mode_or_plaintext(account_, "two@x"));
  auto stanza = chat_message("secret");
  const auto before = stanza;
  // A plaintext chat passes through with a null engine, as the plain@x case of the next test
  // shows. An error here therefore means the failed read was not taken for plaintext.
  auto sealed = block(
      encryption::maybe_encrypt_stanza(account_, nullptr, stanza, {"two@x", false, "", "secret"}));
  query_text("ALTER TABLE chat_encryption_away RENAME TO chat_encryption");
  EXPECT_FALSE(failed);
  EXPECT_EQ(labelled, ChatEncryptionMode::Plaintext);
  EXPECT_FALSE(sealed);
  EXPECT_EQ(stanza, before);
}

// Goes through the sealing decision with a null engine, then through the choice of room
// recipients. Whatever the outcome, the stanza must come back as it went in.
TEST_F(EncryptionPolicyTest, SealingWithoutAConnectionAndRoomPolicy) {
  exec(
      "INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'legacy@x', "
      "'omemo_legacy')");
  exec("INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'two@x', 'omemo2')");
  // Room names include the account because cache_features takes none: its rows are keyed without
  // the user, so a fixed name could meet the features cached by another test.
  const std::string locked = "locked-" + account_ + "-room@muc.x";
  const std::string half = "half-" + account_ + "-room@muc.x";
  // The first room is both members-only and non-anonymous, the second only members-only. Just the
  // combination makes a room refuse plaintext, so "hi" is refused in the first and passes in the
  // second.
  ASSERT_TRUE(block(tessarin_data::db::disco::cache_features(
      database(), locked, "", {"muc_membersonly", "muc_nonanonymous"})));
  ASSERT_TRUE(
      block(tessarin_data::db::disco::cache_features(database(), half, "", {"muc_membersonly"})));
  struct SealCase {
    std::string chat;
    bool group;
    std::string body;
    std::optional<std::string> error;
  };
  // Neither room has a stored mode, so both count as plaintext and the refusal comes from the
  // room's features alone. The two@x case succeeds without a connection, although its mode is
  // omemo2, because a message without a body gives this function nothing to seal.
  const SealCase cases[] = {
      {"legacy@x", false, "hi", "not connected; cannot encrypt"},
      {"plain@x", false, "hi", std::nullopt},
      {"two@x", false, "", std::nullopt},
      {locked, true, "hi", "refusing to send plaintext to encrypted group " + locked},
      {half, true, "hi", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stanza = chat_message(c.body);
    const auto before = stanza;
    auto sealed = block(
        encryption::maybe_encrypt_stanza(account_, nullptr, stanza, {c.chat, c.group, "", ""}));
    // Checked on success and on failure alike: a refused stanza must not be left half rewritten.
    EXPECT_EQ(stanza, before) << c.chat;
    if (c.error) {
      ASSERT_FALSE(sealed) << c.chat;
      EXPECT_EQ(sealed.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(sealed) << c.chat << ": " << sealed.error().to_string();
      // The value on success is the list of devices left out of the encryption, which stays empty
      // when nothing was encrypted.
      EXPECT_TRUE(sealed->empty());
    }
  }
  // Both the engine and the recipient list are missing here. The error names the recipients, so
  // the empty list is noticed before the absent connection.
  auto pubsub = block(encryption::seal_pubsub_payload(account_, nullptr, {}, chat_message("x")));
  ASSERT_FALSE(pubsub);
  EXPECT_EQ(pubsub.error().to_string(), "no recipients to encrypt the payload for");

  const std::string room = "members-" + account_ + "@muc.x";
  // The member list contains the user's own account and the room's own address on purpose. Both
  // are dropped from the recipients, and b@x and a@x come back sorted.
  ASSERT_TRUE(block(tessarin_data::db::muc::add_members(database(), account_, room,
                                                        {account_, room, "b@x", "a@x"})));
  auto recipients = block(encryption::omemo_recipients(database(), account_, room, true));
  ASSERT_TRUE(recipients);
  EXPECT_EQ(*recipients, (std::vector<std::string>{"a@x", "b@x"}));
  // With only the user in the room the list would be empty. That is reported as an error, so a
  // caller can't go on to encrypt for nobody.
  const std::string alone = "alone-" + account_ + "@muc.x";
  ASSERT_TRUE(block(tessarin_data::db::muc::add_members(database(), account_, alone, {account_})));
  auto none = block(encryption::omemo_recipients(database(), account_, alone, true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no known OMEMO members to encrypt to for group " + alone);
}

// Covers stanzas without a body, such as chat states, where the mode decides between leaving the
// stanza alone, reporting that only legacy encryption is on, and failing.
TEST_F(EncryptionPolicyTest, TransientPayloadsWithoutAConnectionByMode) {
  using encryption::TransientSealOutcome;
  exec(
      "INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'legacy@x', "
      "'omemo_legacy')");
  exec("INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'two@x', 'omemo2')");
  const std::string locked = "shut-" + account_ + "-room@muc.x";
  ASSERT_TRUE(block(tessarin_data::db::disco::cache_features(
      database(), locked, "", {"muc_membersonly", "muc_nonanonymous"})));
  const auto chat_state = [] {
    auto m = chat_message("");
    m.append(xmpp::Element("active", "http://jabber.org/protocol/chatstates"));
    m.append(xmpp::Element("no-store", "urn:xmpp:hints"));
    return m;
  };
  // The expected outcome is itself a Result, so one table can hold both the outcomes and the error
  // texts.
  struct TransientCase {
    xmpp::Element stanza;
    std::string chat;
    bool group;
    base::Result<TransientSealOutcome> outcome;
  };
  // A presence stays unchanged even in an omemo2 chat. A chat state in a legacy chat yields
  // LegacyOnly without needing an engine, whereas omemo2 would have to seal it and so fails
  // without one. The locked room refuses a bodiless message just as it refuses one with text.
  TransientCase cases[] = {
      {xmpp::make_presence(xmpp::PresenceType::Available), "two@x", false,
       TransientSealOutcome::Unchanged},
      {chat_state(), "plain@x", false, TransientSealOutcome::Unchanged},
      {chat_state(), "legacy@x", false, TransientSealOutcome::LegacyOnly},
      {chat_state(), "two@x", false, base::fail("not connected; cannot encrypt")},
      {chat_state(), locked, true,
       base::fail("refusing to send plaintext to encrypted group " + locked)},
  };
  for (auto& c : cases) {
    const auto before = c.stanza;
    auto sealed =
        block(encryption::encrypt_transient_payloads(c.chat, account_, nullptr, c.stanza, c.group));
    EXPECT_EQ(c.stanza, before) << c.chat;
    // Has to stop the test on a mismatch, because the branches below read the value or the error
    // of both results.
    ASSERT_EQ(sealed.has_value(), c.outcome.has_value()) << c.chat;
    if (c.outcome) {
      EXPECT_EQ(*sealed, *c.outcome) << c.chat;
    } else {
      EXPECT_EQ(sealed.error().to_string(), c.outcome.error().to_string()) << c.chat;
    }
  }
}

TEST_F(EncryptionPolicyTest, NoticesAreStoredOnceAndNotWhileSwitchedOff) {
  using tessarin_crypto::omemo::manager::OmissionReason;
  const std::vector<tessarin_crypto::omemo::manager::OmittedDevice> omitted = {
      {"b@x", 7, {OmissionReason::NeedsReview{}}}};
  // While the switch is off, a notice must leave neither a row nor an event. Both are checked,
  // since a stored row would still appear when the chat is next loaded.
  feedback::set_show_feedback_messages(false);
  block(encryption::publish_omemo_omitted_feedback(database(), account_, bus_, false, "b@x",
                                                   omitted));
  encryption::publish_encryption_autodetect_feedback(bus_, "b@x", ChatEncryptionMode::Omemo2, "");
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(text("SELECT count(*) FROM messages WHERE account = '{}'"), "0");

  feedback::set_show_feedback_messages(true);
  // The second round builds the same uid, omemo-omitted:b@x:b@x:7, from the same chat, contact and
  // device. It finds the notice already stored and adds neither a row nor a second
  // MessageReceived.
  for (int i = 0; i < 2; ++i) {
    block(encryption::publish_omemo_omitted_feedback(database(), account_, bus_, false, "b@x",
                                                     omitted));
  }
  EXPECT_EQ(published(), (std::vector<std::string>{"MessageReceived"}));
  EXPECT_EQ(text("SELECT uid || '|' || chat_id || '|' || is_client_feedback FROM messages "
                 "WHERE account = '{}'"),
            "omemo-omitted:b@x:b@x:7|b@x|1");

  // The same undecryptable message reported twice is one notice; one without id is keyed by
  // its chat. A room occupant is named by its nickname.
  auto with_id = chat_message("");
  with_id.set_attr("id", "m1");
  for (int i = 0; i < 2; ++i) {
    block(encryption::publish_omemo_undecryptable_feedback(database(), account_, bus_, "room@muc.x",
                                                           with_id, "room@muc.x/Ann", "bad mac"));
  }
  block(encryption::publish_omemo_undecryptable_feedback(database(), account_, bus_, "c@x",
                                                         chat_message(""), std::nullopt, "gone"));
  // The inner ORDER BY puts the uid ending in c@x before the one ending in m1, which gives
  // group_concat a fixed order to compare. The LIKE filter leaves out the omitted-device notice
  // stored earlier.
  EXPECT_EQ(text("SELECT group_concat(uid || '|' || body, '\n') FROM (SELECT * FROM messages "
                 "WHERE account = '{}' AND uid LIKE 'omemo-decryption-failure:%' ORDER BY uid)"),
            "omemo-decryption-failure:c@x|Could not decrypt a message from c@x: gone\n"
            "omemo-decryption-failure:m1|Could not decrypt a message from Ann: bad mac");
}

TEST_F(EncryptionPolicyTest, TrustNoticesGoToEachContactsChat) {
  // a@x has a one-to-one chat; b@x only belongs to two rooms and has a roster name.
  exec("INSERT INTO chats (account, id, is_group) VALUES (?1, 'a@x', 0)");
  // The rooms are added as r2, then r1, while the notice is expected in r1. The choice therefore
  // doesn't follow the order in which the rooms were joined.
  ASSERT_TRUE(
      block(tessarin_data::db::muc::add_members(database(), account_, "r2@muc.x", {"b@x"})));
  ASSERT_TRUE(
      block(tessarin_data::db::muc::add_members(database(), account_, "r1@muc.x", {"b@x"})));
  exec("INSERT INTO roster (account, jid, name) VALUES (?1, 'b@x', 'Bea')");
  const auto two = omemo();
  // A batch in Default mode becomes a quiet notice and one in Strict mode a warning. A single
  // device is named by its id, 11; for several, the text gives only their number, as with devices
  // 21 and 22 of b@x.
  ASSERT_TRUE(
      block(two.record_trust_notice("a@x", OmemoTrustMode::Default, {{11, stored_key(1)}})));
  ASSERT_TRUE(block(two.record_trust_notice("b@x", OmemoTrustMode::Strict,
                                            {{21, stored_key(2)}, {22, stored_key(3)}})));
  // Called for a@x, yet the batch of b@x is told in the same run.
  ASSERT_TRUE(block(feedback::persist_pending_trust_notices(two, "a@x", database(), bus_)));
  EXPECT_EQ(text("SELECT group_concat(chat_id || '|' || body || '|' || feedback_severity, '\n') "
                 "FROM (SELECT * FROM messages WHERE account = '{}' ORDER BY chat_id)"),
            "a@x|a@x logged in to a new device (11). Tap to review.|quiet\n"
            "r1@muc.x|2 new devices across Bea won't receive messages until verified. Tap to "
            "review.|warning");
  // Telling a batch also acknowledges it. That mark is what leaves the second run below with
  // nothing to do and the message count at 2.
  EXPECT_EQ(text("SELECT count(*) FROM omemo_trust_notice_batches WHERE account = '{}' AND "
                 "acknowledged_at IS NULL"),
            "0");
  // A second run finds nothing left to tell.
  ASSERT_TRUE(block(feedback::persist_pending_trust_notices(two, "a@x", database(), bus_)));
  EXPECT_EQ(text("SELECT count(*) FROM messages WHERE account = '{}'"), "2");
}

TEST_F(EncryptionPolicyTest, ReplayAppliesKnownClaimsAndKeepsUnknownOnes) {
  const auto two = omemo();
  ASSERT_TRUE(block(two.store_identity("c@x", 5, stored_key(5), OmemoDeviceTrust::NeedsReview)));
  ASSERT_TRUE(block(two.store_identity("c@x", 8, stored_key(8), OmemoDeviceTrust::NeedsReview)));
  ASSERT_TRUE(
      block(two.store_identity("me-other@x", 6, stored_key(6), OmemoDeviceTrust::NeedsReview)));
  // From contact c@x/1: trust of its device 5, distrust of its device 8, and a claim about an
  // unknown key.
  const auto pending = [&](std::string sender, std::string subject, std::uint8_t key,
                           const char* claim, std::int64_t at) {
    // The clock passed to the store captures nothing, so it reads its time from the namespace
    // variable, which must be set before the claim is stored. This gives each claim a known
    // received_at: 10, 25, 30 and 40.
    claim_time = at;
    const store::SignalStore stamped(database(), account_, "urn:xmpp:omemo:2",
                                     [] { return claim_time; });
    ASSERT_TRUE(block(stamped.store_pending_trust_claim(sender, 1, subject, OmemoNamespace::Omemo2,
                                                        stored_key(key),
                                                        std::string_view(claim) == "trust")));
  };
  pending("c@x", "c@x", 5, "trust", 10);
  pending("c@x", "c@x", 8, "distrust", 25);
  // No identity is stored with key 99, so this claim can't be applied yet and has to survive the
  // replay.
  pending("c@x", "c@x", 99, "trust", 30);
  block(tm::replay_pending_claims(claims(), "c@x", 1));
  EXPECT_EQ(text("SELECT trust || '|' || trust_source FROM omemo_identities WHERE account = '{}' "
                 "AND contact_jid = 'c@x' AND device_id = 5"),
            "verified|contact_claim");
  // One row is left, the claim about key 99. It was stored at time 30, so received_at > 30 holds
  // only because the replay wrote it back with a later time.
  EXPECT_EQ(text("SELECT count(*) || '|' || min(received_at > 30) FROM "
                 "omemo_pending_trust_claims WHERE account = '{}'"),
            "1|1");
  EXPECT_EQ(text("SELECT group_concat(uid || '|' || body, '\n') FROM (SELECT * FROM messages "
                 "WHERE account = '{}' ORDER BY uid)"),
            "omemo-atm-claim:c@x:5|Another device of c@x confirmed a new device of theirs, so "
            "Tessarin now trusts it.\n"
            "omemo-atm-claim:c@x:8|Another device of c@x revoked one of their devices, so "
            "Tessarin stopped trusting it.");
  // A contact's word sets the trust of a device but doesn't mark the contact as manually verified.
  // Only the claim from the user's own account further down does that.
  EXPECT_EQ(text("SELECT count(*) FROM omemo_contact_policy_state WHERE account = '{}'"), "0");

  // The user's own other device vouches: verified, manually verified, no notice.
  pending(account_, "me-other@x", 6, "trust", 40);
  block(tm::replay_pending_claims(claims(), account_, 1));
  EXPECT_EQ(text("SELECT trust || '|' || trust_source FROM omemo_identities WHERE account = '{}' "
                 "AND contact_jid = 'me-other@x'"),
            "verified|own_device_claim");
  EXPECT_EQ(text("SELECT manually_verified FROM omemo_contact_policy_state WHERE account = '{}' "
                 "AND contact_jid = 'me-other@x'"),
            "1");
  EXPECT_EQ(text("SELECT count(*) FROM messages WHERE account = '{}'"), "2");
  const auto names = published();
  // One event for each claim applied: devices 5 and 8 of c@x, then device 6 of me-other@x. The
  // claim about key 99 changed nothing and adds none, and published() has already removed its own
  // marker, which is of the same type.
  EXPECT_EQ(std::count(names.begin(), names.end(), "OmemoTrustChanged"), 3);
}

// The sender's trust and its relation to the subject decide what happens to a claim: dropped if it
// concerns another account, kept pending if the sender is unverified, applied at once if the
// sender is verified.
TEST_F(EncryptionPolicyTest, InboundClaimsByTheSendersTrust) {
  const auto two = omemo();
  ASSERT_TRUE(block(two.store_identity("d@x", 5, stored_key(5), OmemoDeviceTrust::NeedsReview)));
  ASSERT_TRUE(block(two.store_identity("e@x", 7, stored_key(7), OmemoDeviceTrust::NeedsReview)));
  const tm::KeyOwnerClaim about_d{"d@x", stored_key(5), OmemoNamespace::Omemo2, false};
  const tm::KeyOwnerClaim about_e{"e@x", stored_key(7), OmemoNamespace::Omemo2, false};
  struct InboundCase {
    std::string name;
    tessarin_crypto::omemo::manager::OmemoSenderIdentity sender;
    std::string subject;
    std::string trust;
    std::string pending;
  };
  // The cases share one account and run in this order, so the pending count carries over: 0 after
  // the first, 1 once e@x has been heard, and still 1 after d@x, whose claim is applied without
  // being stored.
  const InboundCase cases[] = {
      // Vouching for someone else is dropped before anything is stored.
      {"for others", {OmemoDeviceTrust::Verified, "", "f@x", 2, true}, "e@x", "needs_review", "0"},
      {"unverified",
       {OmemoDeviceTrust::NeedsReview, "", "e@x", 3, true},
       "e@x",
       "needs_review",
       "1"},
      {"verified", {OmemoDeviceTrust::Verified, "", "d@x", 2, true}, "d@x", "verified", "1"},
  };
  for (const auto& c : cases) {
    // Both claims are passed every time, so each sender also speaks about somebody else. From e@x
    // only about_e is kept, and from d@x only about_d takes effect.
    block(tm::apply_inbound(claims(), c.sender, {about_e, about_d}));
    EXPECT_EQ(text("SELECT trust FROM omemo_identities WHERE account = '{}' AND contact_jid = '" +
                   c.subject + "'"),
              c.trust)
        << c.name;
    EXPECT_EQ(text("SELECT count(*) FROM omemo_pending_trust_claims WHERE account = '{}'"),
              c.pending)
        << c.name;
  }
  EXPECT_EQ(text("SELECT sender_jid || '/' || sender_device_id || '|' || subject_jid FROM "
                 "omemo_pending_trust_claims WHERE account = '{}'"),
            "e@x/3|e@x");
}

// A server that never answers a device-list request in time.
class SilentTransport final : public tessarin_crypto::omemo::manager::OmemoTransport {
 public:
  // Answers at once with the error a real timeout would give, so the test doesn't wait, and counts
  // the requests.
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq(
      std::optional<std::string>, xmpp::Element, tessarin_crypto::omemo::manager::IqKind) override {
    ++asked;
    co_return base::fail(base::ErrorKind::TimedOut, "iq timed out");
  }
  rt::Task<base::Result<void>> subscribe(std::string, std::string) override {
    ++subscribed;
    co_return base::ok();
  }
  rt::Task<base::Result<void>> message(std::string, xmpp::Element) override {
    co_return base::ok();
  }
  int asked = 0;
  int subscribed = 0;
};

// A timeout is not the same as a contact without devices. The latter stores plaintext and tells
// the user; here no mode is stored and no notice appears, so the chat stays unset and a later
// attempt can still choose.
TEST_F(EncryptionPolicyTest, AnUnansweredDeviceListRequestDecidesNothing) {
  SilentTransport silent;
  block(encryption::autodetect_encryption_for_chat(bus_, silent, account_, "quiet@x", true));
  // One request for each of the two OMEMO versions, both unanswered.
  EXPECT_EQ(silent.asked, 2);
  EXPECT_EQ(silent.subscribed, 0);
  EXPECT_EQ(text("SELECT count(*) FROM chat_encryption WHERE account = '{}'"), "0");
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(block(encryption::chat_mode_unset(database(), account_, "quiet@x")));
}

}  // namespace encryption_policy_test
}  // namespace
}  // namespace tessarin_test::proto
