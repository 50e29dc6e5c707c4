/*
 * Tests the OMEMO `SignalStore` against a database, together with the label, key form and prekey
 * generation code around it. The fixture builds stores for the legacy and the OMEMO 2 namespace
 * over the same pool and account, so what one store writes is there for the next. Time comes from
 * a global that tests move by hand, which makes ages and cutoffs exact. Many tests set up rows or
 * check columns with plain SQL where the store's own methods would hide the state, so they depend
 * on table and column names as well as on the methods.
 */
#include "tessarin_crypto/omemo/store.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "tessarin_core/i18n.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/label.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace {
namespace store_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::store;
using tessarin_crypto::secret::SecretBytes;

constexpr const char* kAccount = "me@example.org";
// Global because the stores get the clock as a plain function pointer, which cannot carry state.
// Changing it affects stores that already exist, too.
std::int64_t g_store_now = 1'700'000'000;
std::int64_t store_test_clock() {
  return g_store_now;
}

SecretBytes secret_of(std::initializer_list<std::uint8_t> bytes) {
  return SecretBytes(std::vector<std::uint8_t>(bytes));
}

// Each store built here is only a view on the shared pool. Two calls of `legacy()` therefore see
// the same rows, and only the namespace separates them from those of `omemo2()`.
class StoreTest : public tessarin_data::db::test_support::DatabaseTest {
 protected:
  // Sets the clock back, since a test that moved it would otherwise shift the times seen by the
  // next one in the same process.
  StoreTest() { g_store_now = 1'700'000'000; }

  SignalStore legacy() {
    return SignalStore(pool(), kAccount, std::string(device::kLegacyNs), &store_test_clock);
  }
  SignalStore omemo2() {
    return SignalStore(pool(), kAccount, std::string(device::kOmemo2Ns), &store_test_clock);
  }

  // Runs the task to its end and unwraps the result. An error is thrown with its text, which fails
  // the test at once; tests that expect an error call `block` themselves.
  template <class T>
  T ok(rt::Task<base::Result<T>> task) {
    auto result = block(std::move(task));
    if (!result) throw std::runtime_error(result.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // A query without a value gives -999, which no test expects, so a missing row cannot pass for a
  // real 0 or for the -1 used in `sent_counter`.
  std::int64_t number(const std::string& sql) {
    return std::stoll(query_text(sql).value_or("-999"));
  }

  // The key is 0x05 and 32 bytes of `key_byte`, as a blob literal.
  void identity_row(const SignalStore& s, const std::string& contact, std::uint32_t device,
                    const std::string& trust, int key_byte = 1) {
    // Two hex digits and the closing zero byte. With `key_byte` 1 the literal becomes x'05'
    // followed by 32 times 01, 33 bytes in all.
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", key_byte);
    std::string key = "05";
    for (int i = 0; i < 32; ++i) key += hex;
    // Writes the row directly, so a test can start from a given trust value without running the
    // claim handling of `store_identity`.
    exec(
        "INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, identity_key, "
        "trust) VALUES ('" +
        std::string(kAccount) + "', '" + s.ns() + "', '" + contact + "', " +
        std::to_string(device) + ", x'" + key + "', '" + trust + "')");
  }
  void device_row(const SignalStore& s, const std::string& contact, std::uint32_t device,
                  bool active) {
    exec(
        "INSERT INTO omemo_devices (account, namespace, contact_jid, device_id, active) VALUES ('" +
        std::string(kAccount) + "', '" + s.ns() + "', '" + contact + "', " +
        std::to_string(device) + ", " + (active ? "1" : "0") + ")");
  }
  // Reads back the key that `set_identity_trust` wants in its reference. Without an identity the
  // result is empty.
  Bytes stored_key(const SignalStore& s, const std::string& contact, std::uint32_t device) {
    auto key = ok(s.load_identity(contact, device));
    return key.value_or(Bytes{});
  }
};

// Both stores use prekey id 1 with different records, so a query that forgot the namespace would
// show up as an overwritten, foreign or wrongly deleted record.
TEST_F(StoreTest, NamespacesAreIndependent) {
  auto a = legacy();
  auto b = omemo2();
  ok(a.store_prekey(1, secret_of({1, 1})));
  ok(b.store_prekey(1, secret_of({2, 2})));
  ok(a.store_session("bob@x", 5, secret_of({3})));
  ok(a.store_identity("bob@x", 5, Bytes(33, 5), OmemoDeviceTrust::NeedsReview));
  ok(b.store_signed_prekey(9, secret_of({4})));
  EXPECT_EQ(ok(a.load_all_prekeys())[0].second, secret_of({1, 1}));
  EXPECT_EQ(ok(b.load_all_prekeys())[0].second, secret_of({2, 2}));
  EXPECT_TRUE(ok(a.has_session("bob@x", 5)));
  EXPECT_FALSE(ok(b.has_session("bob@x", 5)));
  EXPECT_EQ(ok(a.load_session("bob@x", 5)).has_value(), ok(a.has_session("bob@x", 5)));
  EXPECT_FALSE(ok(b.load_identity("bob@x", 5)));
  EXPECT_TRUE(ok(a.load_all_signed_prekeys()).empty());
  EXPECT_EQ(ok(b.load_all_signed_prekeys()).size(), 1u);
  ok(a.remove_prekey(1));
  EXPECT_TRUE(ok(a.load_all_prekeys()).empty());
  EXPECT_EQ(ok(b.load_all_prekeys()).size(), 1u);
}

TEST_F(StoreTest, SignedPrekeysKeepTheirFirstTimeAndPruneKeepsTheNewest) {
  auto s = legacy();
  ok(s.store_signed_prekey(1, secret_of({1})));
  // The second store of id 1 comes 100 seconds later: the record is replaced but `created_ts`
  // stays at the first time. Key 2 is then created at 1700000100 and is the newest.
  g_store_now += 100;
  ok(s.store_signed_prekey(1, secret_of({2})));
  EXPECT_EQ(number("SELECT created_ts FROM omemo_signed_prekeys"), 1'700'000'000);
  EXPECT_EQ(ok(s.load_all_signed_prekeys())[0].second, secret_of({2}));
  ok(s.store_signed_prekey(2, secret_of({3})));
  EXPECT_EQ(*ok(s.newest_signed_prekey()),
            (std::pair<std::uint32_t, std::int64_t>{2, 1'700'000'100}));
  // Everything is older than the cutoff, yet the newest stays.
  EXPECT_EQ(ok(s.prune_signed_prekeys(g_store_now + 1000)), 1u);
  // The prune reported one removal, key 1. Without the exception for the newest key both would
  // have gone and no signed prekey would be left.
  EXPECT_EQ(ok(s.load_all_signed_prekeys()).size(), 1u);
  ok(s.store_next_prekey_id(5));  // no own row: nothing, no error
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_own"), 0);
}

TEST_F(StoreTest, LocksAreApartPerNamespace) {
  // `held` has to stay in scope while the second lock is taken. If the namespaces shared a lock,
  // the test would hang rather than fail an expectation.
  auto held = ok(legacy().lock());
  // The other version of the same account does not wait for it.
  auto other = ok(omemo2().lock());
  SUCCEED();
}

// A device id names a contact only if it is unambiguous. Device 1 belongs to a@x alone. Device 2
// is listed for two contacts, and the inactive row of b@x is enough to make the answer empty.
// Device 3 is unknown.
TEST_F(StoreTest, ContactForDevice) {
  auto s = omemo2();
  device_row(s, "a@x", 1, true);
  device_row(s, "a@x", 2, true);
  device_row(s, "b@x", 2, false);
  EXPECT_EQ(ok(s.contact_for_device(1)), std::optional<std::string>("a@x"));
  EXPECT_EQ(ok(s.contact_for_device(2)), std::nullopt);
  EXPECT_EQ(ok(s.contact_for_device(3)), std::nullopt);
}

// `get_chat_mode` falls back to "plaintext" when nothing is stored, while the `_opt` form tells an
// unset chat from a chosen mode. The second write shows that a mode is replaced in place.
TEST_F(StoreTest, ChatModes) {
  EXPECT_EQ(ok(SignalStore::get_chat_mode(pool(), kAccount, "c@x")), "plaintext");
  EXPECT_EQ(ok(SignalStore::get_chat_mode_opt(pool(), kAccount, "c@x")), std::nullopt);
  ok(SignalStore::set_chat_mode(pool(), kAccount, "c@x", "omemo2"));
  EXPECT_EQ(ok(SignalStore::get_chat_mode(pool(), kAccount, "c@x")), "omemo2");
  ok(SignalStore::set_chat_mode(pool(), kAccount, "c@x", "omemo_legacy"));
  EXPECT_EQ(ok(SignalStore::get_chat_mode_opt(pool(), kAccount, "c@x")),
            std::optional<std::string>("omemo_legacy"));
}

TEST_F(StoreTest, MarkersAndInvalidation) {
  const SessionBundleMarker marker{Bytes(33, 1), 4, Bytes(32, 2)};
  // Each comparison changes one field, so equality has to look at both the first key and the
  // number.
  EXPECT_NE(marker, (SessionBundleMarker{Bytes(33, 1), 5, Bytes(32, 2)}));
  EXPECT_NE(marker, (SessionBundleMarker{Bytes(34, 1), 4, Bytes(32, 2)}));
  auto s = omemo2();
  ok(s.store_session_bundle_marker("b@x", 7, marker));
  EXPECT_EQ(ok(s.load_session_bundle_marker("b@x", 7)), marker);
  ok(s.store_session("b@x", 7, secret_of({1})));
  ok(s.store_identity("b@x", 7, Bytes(33, 3), OmemoDeviceTrust::NeedsReview));
  // Counter 60 lies above 53, the first counter for which the `Heartbeats` test gets an answer.
  ok(s.record_ratchet_heartbeat("b@x", 7, Bytes(32, 9), 60));
  // One call has to empty all five tables for the device. Anything left would tie old session
  // state to a device that starts anew.
  ok(s.invalidate_remote_device("b@x", 7));
  for (const char* table : {"omemo_sessions", "omemo_identities", "omemo_session_bundles",
                            "omemo_session_health", "omemo_ratchet_health"}) {
    EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

// Walks one claim through its life: taken, refused while held, taken over after it has lapsed,
// released, taken again and at last confirmed.
TEST_F(StoreTest, DecryptClaims) {
  auto s = legacy();
  const std::string key = SignalStore::decrypt_claim_key(Bytes{1, 2, 3});
  EXPECT_EQ(key.size(), 64u);
  // `advance` is added to the clock before the action, so times add up over the table. `expected`
  // is compared for "claim" only; in the other rows it has no effect.
  struct Step {
    std::int64_t advance;
    const char* action;
    bool expected;
  };
  // The first claim is made at +0. At +120 it still holds, at +121 it has lapsed. The refused try
  // at +120 must not renew it, or the one at +121 would fail too. After the confirm, even 100000
  // more seconds do not free the key.
  const Step steps[] = {
      {0, "claim", true},    {0, "claim", false},   {120, "claim", false},
      {1, "claim", true},    {0, "release", false}, {0, "claim", true},
      {0, "confirm", false}, {0, "claim", false},   {100000, "claim", false},
  };
  for (const auto& step : steps) {
    g_store_now += step.advance;
    const std::string action = step.action;
    // Names the step in a failure message, with the seconds passed since the start, such as "claim
    // at +121".
    SCOPED_TRACE(action + " at +" + std::to_string(g_store_now - 1'700'000'000));
    if (action == "claim") EXPECT_EQ(ok(s.claim_decrypt(key)), step.expected);
    if (action == "release") ok(s.release_decrypt_claim(key));
    if (action == "confirm") ok(s.confirm_decrypt_claim(key));
  }
}

// An open claim has its time stored as a negative number, a finished one as a positive number.
// Pruning must go by the size of the number without its sign.
TEST_F(StoreTest, PruneClaimsByAge) {
  auto s = legacy();
  const std::int64_t day = 86400;
  struct Row {
    const char* key;
    std::int64_t created;
    bool kept;
  };
  // The limit used below, 604800 seconds, is seven days, so the rows lie one day on either side of
  // it. A plain "less than the cutoff" would also delete "open6", since a negative time is below
  // any positive cutoff.
  const Row rows[] = {{"done8", g_store_now - 8 * day, false},
                      {"open8", -(g_store_now - 8 * day), false},
                      {"done6", g_store_now - 6 * day, true},
                      {"open6", -(g_store_now - 6 * day), true}};
  for (const auto& row : rows) {
    exec("INSERT INTO omemo_decrypt_claims (account, namespace, msg_key, created_ts) VALUES ('" +
         std::string(kAccount) + "', '" + s.ns() + "', '" + row.key + "', " +
         std::to_string(row.created) + ")");
  }
  ok(s.prune_decrypt_claims(604800));
  for (const auto& row : rows) {
    EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM omemo_decrypt_claims WHERE msg_key = '") +
                     row.key + "'"),
              row.kept ? 1 : 0)
        << row.key;
  }
}

// Covers the counters kept per ratchet key: the highest one seen and the one at which a heartbeat
// was last sent.
TEST_F(StoreTest, Heartbeats) {
  auto s = omemo2();
  const Bytes k(32, 7);
  // Counter 52 is still too low: there is no answer, and no session health row is written. From 53
  // on the answer is the last sent counter, with -1 for none sent so far.
  EXPECT_EQ(ok(s.record_ratchet_heartbeat("b@x", 1, k, 52)), std::nullopt);
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_session_health"), 0);
  EXPECT_EQ(ok(s.record_ratchet_heartbeat("b@x", 1, k, 53)), std::optional<std::int64_t>(-1));
  ok(s.mark_heartbeat_sent("b@x", 1, k, 53));
  // The answer does not say whether a heartbeat is due: 105 is only 52 past the sent 53 and gets
  // 53 all the same.
  EXPECT_EQ(ok(s.record_ratchet_heartbeat("b@x", 1, k, 105)), std::optional<std::int64_t>(53));
  EXPECT_EQ(ok(s.record_ratchet_heartbeat("b@x", 1, k, 106)), std::optional<std::int64_t>(53));
  // A late message with the lower counter 60 must not pull the seen counter back, so it stays at
  // 106.
  EXPECT_EQ(ok(s.record_ratchet_heartbeat("b@x", 1, k, 60)), std::optional<std::int64_t>(53));
  EXPECT_EQ(number("SELECT seen_counter FROM omemo_ratchet_health"), 106);
  // The sent counter does not go back either: 50 after 53 changes nothing.
  ok(s.mark_heartbeat_sent("b@x", 1, k, 50));
  EXPECT_EQ(number("SELECT sent_counter FROM omemo_ratchet_health"), 53);

  // `seen` and `sent` go into the row as they are, with -1 for no heartbeat sent; `listed` says
  // whether the device must show up as pending.
  struct Pending {
    std::uint32_t device;
    int seen;
    int sent;
    bool listed;
  };
  // Pairs on both sides of each limit. With nothing sent, 53 is listed and 52 is not. After a
  // heartbeat the distance counts: 110 - 57 = 53 is listed, 110 - 58 = 52 is not.
  const Pending table[] = {
      {10, 53, -1, true}, {11, 52, -1, false}, {12, 110, 57, true}, {13, 110, 58, false}};
  for (const auto& p : table) {
    exec("INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id) VALUES ('" +
         std::string(kAccount) + "', '" + s.ns() + "', 'c@x', " + std::to_string(p.device) + ")");
    exec(
        "INSERT INTO omemo_ratchet_health (account, namespace, contact_jid, device_id, "
        "ratchet_key, seen_counter, sent_counter) VALUES ('" +
        std::string(kAccount) + "', '" + s.ns() + "', 'c@x', " + std::to_string(p.device) +
        ", zeroblob(32), " + std::to_string(p.seen) + ", " + std::to_string(p.sent) + ")");
  }
  std::set<std::uint32_t> listed;
  for (const auto& h : ok(s.pending_ratchet_heartbeats())) {
    // The rows of b@x from the first half can be pending as well (106 - 53 = 53), so only c@x is
    // compared.
    if (h.contact_jid == "c@x") listed.insert(h.device_id);
  }
  for (const auto& p : table) EXPECT_EQ(listed.contains(p.device), p.listed) << p.device;
}

TEST_F(StoreTest, SessionRepairs) {
  auto s = legacy();
  // Twenty failed devices, while one call returns at most 16 of them.
  for (std::uint32_t d = 1; d <= 20; ++d) ok(s.mark_session_failure("r@x", d));
  EXPECT_EQ(ok(s.pending_session_repairs(g_store_now)).size(), 16u);
  // Device 1 was repaired before: its failure keeps the repair time, and it sorts last.
  ok(s.record_session_repair("r@x", 1));
  ok(s.mark_session_failure("r@x", 1));
  EXPECT_EQ(ok(s.last_repair_time("r@x", 1)), std::optional<std::int64_t>(g_store_now));
  // The failed fetch is recorded at the current time. With a cutoff one second earlier device 2 is
  // held back, and as device 1 sorts last, device 3 comes first.
  ok(s.record_failed_repair_fetch("r@x", 2));
  auto repairs = ok(s.pending_session_repairs(g_store_now - 1));
  EXPECT_EQ(repairs.front(), (PendingSessionRepair{"r@x", 3}));
  for (const auto& r : repairs) EXPECT_NE(r.device_id, 2u) << "failed fetch after the cutoff";
  // With a cutoff after the failed fetch device 2 may be tried again, and the list is full once
  // more.
  EXPECT_EQ(ok(s.pending_session_repairs(g_store_now + 1000)).size(), 16u);
  // Clearing a device that never failed is no error, and it must not leave a repair time behind.
  ok(s.clear_session_failure("nobody@x", 1));
  EXPECT_EQ(ok(s.last_repair_time("nobody@x", 1)), std::nullopt);
}

// A manual verification makes the contact's effective mode strict although the global mode is
// default, unless an override for that contact says otherwise.
TEST_F(StoreTest, EffectiveModeAndManualVerification) {
  auto s = omemo2();
  identity_row(s, "v@x", 1, "needs_review");
  const IdentityRef ref{"v@x", 1, stored_key(s, "v@x", 1)};
  EXPECT_EQ(ok(s.effective_trust_mode(OmemoTrustMode::Default, "v@x")), OmemoTrustMode::Default);
  // The override is set before the verification, so the next check shows that it wins over the
  // manual mark. Once it is removed the mark takes effect and the mode becomes strict.
  ok(s.set_contact_trust_override("v@x", OmemoTrustMode::Default));
  EXPECT_TRUE(ok(s.set_identity_trust(ref, OmemoDeviceTrust::Verified, OmemoTrustSource::Manual)));
  EXPECT_EQ(ok(s.effective_trust_mode(OmemoTrustMode::Default, "v@x")), OmemoTrustMode::Default);
  ok(s.set_contact_trust_override("v@x", std::nullopt));
  EXPECT_EQ(ok(s.effective_trust_mode(OmemoTrustMode::Default, "v@x")), OmemoTrustMode::Strict);

  // `marks` tells whether verifying through this source also leaves policy state for the contact.
  struct SourceCase {
    OmemoTrustSource source;
    bool marks;
  };
  const SourceCase cases[] = {{OmemoTrustSource::ContactClaim, false},
                              {OmemoTrustSource::OwnDeviceClaim, true}};
  int n = 2;
  for (const auto& c : cases) {
    // Each case gets a contact of its own, s2@x and s3@x, so that a mark left by one cannot show
    // up in the other.
    const std::string contact = "s" + std::to_string(n++) + "@x";
    identity_row(s, contact, 1, "needs_review");
    EXPECT_TRUE(ok(s.set_identity_trust({contact, 1, stored_key(s, contact, 1)},
                                        OmemoDeviceTrust::Verified, c.source)));
    EXPECT_EQ(ok(s.has_contact_policy_state(contact)), c.marks);
  }
  // A key that is no longer the stored one changes nothing.
  EXPECT_FALSE(ok(s.set_identity_trust({"v@x", 1, Bytes(33, 9)}, OmemoDeviceTrust::Rejected,
                                       OmemoTrustSource::Manual)));
  EXPECT_EQ(ok(s.identity_trust("v@x", 1)), OmemoDeviceTrust::Verified);
}

// The trust value and the manual mark are two writes in different tables. The trigger makes the
// second fail, and the first must then be rolled back, or the device would be verified without its
// contact being marked.
TEST_F(StoreTest, TrustAndManualMarkLandTogether) {
  auto s = omemo2();
  identity_row(s, "t@x", 1, "needs_review");
  exec(
      "CREATE TRIGGER fail_policy BEFORE INSERT ON omemo_contact_policy_state BEGIN "
      "SELECT RAISE(ABORT, 'policy refused'); END");
  // Uses `block` because `ok` would throw on the expected error.
  auto changed = block(s.set_identity_trust({"t@x", 1, stored_key(s, "t@x", 1)},
                                            OmemoDeviceTrust::Verified, OmemoTrustSource::Manual));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().root_cause(), "policy refused");
  EXPECT_EQ(ok(s.identity_trust("t@x", 1)), OmemoDeviceTrust::NeedsReview);
}

// A device moves from review to automatic trust only if it is active and its stored trust is
// "needs_review"; rejected and verified devices keep their value. The legacy row shows that a call
// on the OMEMO 2 store covers both namespaces of the contact.
TEST_F(StoreTest, DiscoveryTrustPromotesOnlyReviewsOfActiveDevices) {
  auto s = omemo2();
  auto other = legacy();
  // `after` is the trust expected once both calls below have run. The device ids differ across the
  // two namespaces, so the checks can select by device id alone.
  struct Row {
    const SignalStore* store;
    std::uint32_t device;
    const char* trust;
    bool active;
    const char* after;
  };
  const Row rows[] = {{&s, 1, "needs_review", true, "automatically_trusted"},
                      {&s, 2, "rejected", true, "rejected"},
                      {&s, 3, "needs_review", false, "needs_review"},
                      {&s, 4, "verified", true, "verified"},
                      {&other, 5, "needs_review", true, "automatically_trusted"}};
  for (const auto& r : rows) {
    identity_row(*r.store, "d@x", r.device, r.trust);
    device_row(*r.store, "d@x", r.device, r.active);
  }
  // The order matters: a call in default mode comes first, then one in strict mode. The trust
  // values are checked only after both.
  EXPECT_EQ(ok(s.discovery_trust(OmemoTrustMode::Default, "d@x")), OmemoTrustMode::Default);
  EXPECT_EQ(ok(s.discovery_trust(OmemoTrustMode::Strict, "d@x")), OmemoTrustMode::Strict);
  for (const auto& r : rows) {
    EXPECT_EQ(query_text("SELECT trust FROM omemo_identities WHERE device_id = " +
                         std::to_string(r.device)),
              std::optional<std::string>(r.after))
        << r.device;
  }
  // Now the last recorded mode is already strict. A new review that turns up in this state has to
  // stay one.
  exec("UPDATE omemo_identities SET trust = 'needs_review' WHERE device_id = 1");
  EXPECT_EQ(ok(s.discovery_trust(OmemoTrustMode::Strict, "d@x")), OmemoTrustMode::Strict);
  EXPECT_EQ(query_text("SELECT trust FROM omemo_identities WHERE device_id = 1"),
            std::optional<std::string>("needs_review"));
  // Without a policy row nothing is promoted.
  identity_row(s, "n@x", 1, "needs_review");
  // This contact reuses device id 1, so its rows may only be added after the last query that
  // selects by device id alone.
  device_row(s, "n@x", 1, true);
  EXPECT_EQ(ok(s.discovery_trust(OmemoTrustMode::Strict, "n@x")), OmemoTrustMode::Strict);
  EXPECT_EQ(ok(s.identity_trust("n@x", 1)), OmemoDeviceTrust::NeedsReview);
  // The call still records the mode, so a later change of mode has something to compare with.
  EXPECT_EQ(query_text("SELECT last_effective_mode FROM omemo_contact_policy_state WHERE "
                       "contact_jid = 'n@x'"),
            std::optional<std::string>("strict"));
}

// A notice holds only identities not announced before. The second call names devices 1 and 2 but
// returns just 2, and the third has nothing new, so it adds no batch and the count stays at 2.
TEST_F(StoreTest, TrustNoticesAnnounceEachIdentityOnce) {
  auto s = legacy();
  auto first = ok(s.record_trust_notice("n@x", OmemoTrustMode::Default, {{1, Bytes(33, 1)}}));
  ASSERT_TRUE(first);
  auto second = ok(
      s.record_trust_notice("n@x", OmemoTrustMode::Strict, {{1, Bytes(33, 1)}, {2, Bytes(33, 2)}}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->identities, (std::vector<TrustNoticeIdentity>{{2, Bytes(33, 2)}}));
  EXPECT_FALSE(ok(s.record_trust_notice("n@x", OmemoTrustMode::Strict, {{2, Bytes(33, 2)}})));
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_trust_notice_batches"), 2);
  auto pending = ok(s.pending_trust_notices());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].effective_mode, OmemoTrustMode::Strict);
  // Acknowledging takes one batch off the pending list and leaves the other.
  ok(s.acknowledge_trust_notice(pending[0].id));
  EXPECT_EQ(ok(s.pending_trust_notices()).size(), 1u);
}

TEST_F(StoreTest, NoticeTexts) {
  tessarin_core::test_support::ScopedEnv env;
  // The expected texts are the untranslated ones, so the locale is pinned before the first text is
  // built. Otherwise the result would depend on the machine running the test.
  env.set("LANGUAGE", "C").set("LC_ALL", "C");
  PendingTrustNotice strict{
      1, std::string(device::kLegacyNs), "bob@x", {{5, {}}}, OmemoTrustMode::Strict};
  auto text = strict.content({TrustNoticeTarget::Contact{"bob@x"}}, std::nullopt);
  EXPECT_EQ(text.text,
            "bob@x added a new device that won't receive messages until verified. Tap to review.");
  EXPECT_EQ(text.action_label, "Review devices");
  // Three identities give the "3 new devices" of the text, while the names come from the group
  // target: both members are listed although the notice itself is for a@x.
  PendingTrustNotice group{2,
                           std::string(device::kLegacyNs),
                           "a@x",
                           {{1, {}}, {2, {}}, {3, {}}},
                           OmemoTrustMode::Default};
  EXPECT_EQ(group.content({TrustNoticeTarget::Group{"room@x", {"a@x", "b@x"}}}, std::nullopt).text,
            "3 new devices across a@x, b@x were automatically trusted. Tap to review.");
  // With a single device in default mode the text names the device id, here 42.
  PendingTrustNotice single{
      3, std::string(device::kLegacyNs), "c@x", {{42, {}}}, OmemoTrustMode::Default};
  EXPECT_EQ(single.content({TrustNoticeTarget::Contact{"c@x"}}, std::nullopt).text,
            "c@x logged in to a new device (42). Tap to review.");
}

TEST_F(StoreTest, KeyFormsAndFingerprints) {
  // Upper-case hex in groups of eight digits, that is four bytes, with a space between groups. A
  // last group may be shorter.
  EXPECT_EQ(canonical_fingerprint(Bytes{0x01, 0xAB, 0x00, 0xFF, 0x10}), "01AB00FF 10");
  EXPECT_EQ(canonical_fingerprint(Bytes{}), "");
  // 32 bytes are 64 digits in 8 groups with 7 spaces between them, so 71 characters.
  EXPECT_EQ(canonical_fingerprint(Bytes(32, 0xAA)).size(), 8u * 8 + 7);
  // 33 bytes is the right length for a prefixed key, but the prefix has to be 0x05, so 0x07 is
  // refused.
  Bytes bad(33, 1);
  bad[0] = 0x07;
  EXPECT_EQ(stored_identity_key(false, bad), std::nullopt);
  EXPECT_EQ(stored_identity_key(true, Bytes{}), std::nullopt);
  // A bare 32-byte legacy key is accepted and gets the 0x05 prefix of the stored form.
  Bytes legacy_key(32, 3);
  Bytes expected{0x05};
  expected.insert(expected.end(), legacy_key.begin(), legacy_key.end());
  EXPECT_EQ(stored_identity_key(false, legacy_key), expected);
  // OMEMO 2: the published Ed25519 form comes back to the stored Curve25519 form.
  Bytes nine(32, 0);
  // 9 is the u-coordinate of the Curve25519 base point. Its Ed25519 y is (u - 1) / (u + 1) = 8/10
  // = 4/5, whose encoding starts with 0x58, so the first byte can be checked by hand.
  nine[0] = 9;
  Bytes stored_nine{0x05};
  stored_nine.insert(stored_nine.end(), nine.begin(), nine.end());
  const Bytes published = published_identity_key(true, stored_nine);
  EXPECT_EQ(published[0], 0x58);
  EXPECT_EQ(stored_identity_key(true, published), stored_nine);
  auto s2 = omemo2();
  auto s1 = legacy();
  // The same stored key has a different fingerprint in each namespace: OMEMO 2 prints the
  // published Ed25519 form, legacy the 32 bytes without the 0x05 prefix.
  EXPECT_EQ(s2.identity_fingerprint(stored_nine), canonical_fingerprint(published));
  EXPECT_EQ(s1.identity_fingerprint(stored_nine), canonical_fingerprint(nine));
}

// Claims wait under the device that sent them, here a@x/1, and are handed out once: a second
// consume finds nothing.
TEST_F(StoreTest, PendingClaims) {
  auto s = omemo2();
  EXPECT_TRUE(ok(s.consume_pending_trust_claims("nobody@x", 1)).empty());
  ok(s.store_pending_trust_claim("a@x", 1, "b@x", device::OmemoNamespace::Omemo2, Bytes(33, 1),
                                 true));
  // One second apart, so the two claims have distinct times and the order checked below is the
  // order of arrival.
  g_store_now += 1;
  ok(s.store_pending_trust_claim("a@x", 1, "b@x", device::OmemoNamespace::Legacy, Bytes(33, 2),
                                 false));
  EXPECT_EQ(ok(s.pending_claims_by_sender("b@x")).at(0).count, 2);
  auto claims = ok(s.consume_pending_trust_claims("a@x", 1));
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_TRUE(claims[0].trust);
  EXPECT_EQ(claims[1].subject_namespace, device::OmemoNamespace::Legacy);
  EXPECT_TRUE(ok(s.consume_pending_trust_claims("a@x", 1)).empty());
  // The row is written by hand because the typed method takes an enum and so has no way to pass
  // "bogus".
  exec(
      "INSERT INTO omemo_pending_trust_claims (account, sender_jid, sender_device_id, "
      "subject_jid, subject_namespace, identity_key, claim, received_at) VALUES ('" +
      std::string(kAccount) + "', 'a@x', 1, 'b@x', 'bogus', x'01', 'trust', 0)");
  auto bad = block(s.consume_pending_trust_claims("a@x", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_cause(), "invalid OMEMO namespace value: bogus");
  // The unreadable row is gone although the call failed, so it cannot make each later consume for
  // this device fail again.
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_pending_trust_claims"), 0);
}

// Storing a new identity settles the claims waiting for it, but only those whose sender is
// verified in the same namespace as the store.
TEST_F(StoreTest, StoredIdentityAppliesVerifiedClaimsOnly) {
  auto s = omemo2();
  auto l = legacy();
  const Bytes key(33, 4);
  // a@x/1 is verified in OMEMO 2; c@x/2 only in the legacy namespace.
  identity_row(s, "a@x", 1, "verified");
  identity_row(l, "c@x", 2, "verified");
  ok(s.store_pending_trust_claim("a@x", 1, "b@x", device::OmemoNamespace::Omemo2, key, true));
  ok(s.store_pending_trust_claim("c@x", 2, "b@x", device::OmemoNamespace::Omemo2, key, false));
  // The claim of a@x raises the new identity from review to verified. The opposite claim of c@x is
  // not applied, as its sender is verified in legacy only, and one claim row remains.
  ok(s.store_identity("b@x", 9, key, OmemoDeviceTrust::NeedsReview));
  EXPECT_EQ(ok(s.identity_trust("b@x", 9)), OmemoDeviceTrust::Verified);
  EXPECT_EQ(query_text("SELECT trust_source FROM omemo_identities WHERE contact_jid = 'b@x'"),
            std::optional<std::string>("contact_claim"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_pending_trust_claims"), 1);
  // The same key again keeps the trust; a new key starts over.
  ok(s.store_identity("b@x", 9, key, OmemoDeviceTrust::NeedsReview));
  EXPECT_EQ(ok(s.identity_trust("b@x", 9)), OmemoDeviceTrust::Verified);
  // A changed key must not inherit the trust given to the old one, so the requested review state
  // applies again.
  ok(s.store_identity("b@x", 9, Bytes(33, 5), OmemoDeviceTrust::NeedsReview));
  EXPECT_EQ(ok(s.identity_trust("b@x", 9)), OmemoDeviceTrust::NeedsReview);
}

// Follows one contact's list through adding, reordering, dropping and returning devices, then
// through labels and an empty list.
TEST_F(StoreTest, DeviceLists) {
  auto s = omemo2();
  using Entry = device::OmemoDeviceEntry;
  auto d1 = ok(s.replace_device_list_with_labels("l@x", {Entry{1, {}, {}}, Entry{2, {}, {}}}));
  EXPECT_EQ(d1.added, (std::vector<std::uint32_t>{1, 2}));
  g_store_now += 10;
  // The same devices in another order are no change, and the diff lists them sorted as 1, 2. Only
  // `last_seen` moves on.
  auto same = ok(s.replace_device_list("l@x", {2, 1}));
  EXPECT_EQ(same, (DeviceListDiff{{}, {1, 2}, {}, false}));
  EXPECT_EQ(number("SELECT last_seen FROM omemo_devices WHERE device_id = 1"), g_store_now);
  EXPECT_EQ(number("SELECT first_seen FROM omemo_devices WHERE device_id = 1"), g_store_now - 10);
  auto dropped = ok(s.replace_device_list("l@x", {2}));
  EXPECT_EQ(dropped.removed, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(ok(s.load_device_list("l@x")), (std::vector<std::uint32_t>{2}));
  // A repeated id is reported once. Device 1 returns with its old `first_seen`, so dropping it
  // from the list must keep the row and only make it inactive.
  auto back = ok(s.replace_device_list("l@x", {1, 1, 2}));
  EXPECT_EQ(back.added, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(number("SELECT first_seen FROM omemo_devices WHERE device_id = 1"), g_store_now - 10);

  // Labels: one that may not be shown, one without a known identity.
  auto labelled = ok(s.replace_device_list_with_labels(
      "l@x", {Entry{1, "evil\u202Eexe", "c2ln"}, Entry{2, "Phone", "c2ln"}}));
  // The raw label of device 2 did change from none to "Phone", yet the flag stays false: it
  // follows the verified label, and neither device has one.
  EXPECT_FALSE(labelled.labels_changed);
  // U+202E reverses the direction of the text after it, so this label is not even kept as raw
  // text. Its signature is stored all the same.
  EXPECT_EQ(query_text("SELECT label_raw FROM omemo_devices WHERE device_id = 1"), std::nullopt);
  EXPECT_EQ(query_text("SELECT label_sig FROM omemo_devices WHERE device_id = 1"),
            std::optional<std::string>("c2ln"));
  EXPECT_EQ(query_text("SELECT label_raw FROM omemo_devices WHERE device_id = 2"),
            std::optional<std::string>("Phone"));
  // Without a stored identity there is no key to check the signature against, so the label stays
  // raw only.
  EXPECT_EQ(query_text("SELECT label FROM omemo_devices WHERE device_id = 2"), std::nullopt);
  // An empty list is valid and makes all devices inactive; they then no longer count as devices
  // without a session.
  ok(s.replace_device_list("l@x", {}));
  EXPECT_TRUE(ok(s.load_device_list("l@x")).empty());
  EXPECT_EQ(ok(s.devices_without_session("l@x")).size(), 0u);
}

// Uses a generated key pair, since a label counts as verified only if its signature matches the
// identity stored for the device.
TEST_F(StoreTest, VerifiedLabelsFollowTheirSignature) {
  auto protocol = session::SignalProtocol::create();
  ASSERT_TRUE(protocol);
  auto identity = protocol->generate_identity(true, 0);
  ASSERT_TRUE(identity);
  auto scalar = protocol->own_identity_private_scalar(identity->identity_key_pair.view());
  auto stored = stored_identity_key(true, identity->identity_public);
  ASSERT_TRUE(scalar && stored);
  auto s = omemo2();
  // The identity must be stored before the list arrives, or the signature could not be checked and
  // the label would stay raw.
  ok(s.store_identity("k@x", 3, *stored, OmemoDeviceTrust::NeedsReview));
  auto signature = label::sign_label(scalar->view(), "Tablet");
  ASSERT_TRUE(signature);
  using Entry = device::OmemoDeviceEntry;
  auto first = ok(s.replace_device_list_with_labels("k@x", {Entry{3, "Tablet", *signature}}));
  EXPECT_TRUE(first.labels_changed);
  EXPECT_EQ(query_text("SELECT label FROM omemo_devices WHERE device_id = 3"),
            std::optional<std::string>("Tablet"));
  // The old signature does not cover the new text. The verified label is removed instead of kept,
  // which counts as a label change, while the raw text remains available for the review list.
  auto second = ok(s.replace_device_list_with_labels("k@x", {Entry{3, "Tablet!", *signature}}));
  EXPECT_TRUE(second.labels_changed);
  EXPECT_EQ(query_text("SELECT label FROM omemo_devices WHERE device_id = 3"), std::nullopt);
  auto review = ok(s.list_review_devices("k@x"));
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(review[0].label_raw, std::optional<std::string>("Tablet!"));
  EXPECT_EQ(review[0].fingerprint,
            std::optional<std::string>(canonical_fingerprint(identity->identity_public)));
}

TEST_F(StoreTest, LabelRules) {
  // `shown` and `signable` are separate because the limit for signing is tighter than the one for
  // display.
  struct LabelCase {
    std::string label;
    bool shown;
    bool signable;
  };
  // Up to 53 letters can be signed and up to 128 shown; 54 and 129 are the first that fail.
  // Control characters, U+FEFF and the direction isolate U+2068 are refused at any length, while
  // accents and emoji are fine.
  const LabelCase cases[] = {{"", false, false},
                             {std::string(53, 'a'), true, true},
                             {std::string(54, 'a'), true, false},
                             {std::string(128, 'a'), true, false},
                             {std::string(129, 'a'), false, false},
                             {"tab\there", false, false},
                             {"bom\uFEFF", false, false},
                             {"iso\u2068", false, false},
                             {"Ünïcödé 📱", true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(label::label_is_displayable(c.label), c.shown) << c.label;
    EXPECT_EQ(label::label_is_signable(c.label), c.signable) << c.label;
  }
  // The label is fine, so the refusal comes from the key: a private scalar has 32 bytes, not 33.
  EXPECT_FALSE(label::sign_label(Bytes(33, 1), "ok"));
}

TEST_F(StoreTest, PrekeyIdsWrap) {
  auto protocol = session::SignalProtocol::create();
  ASSERT_TRUE(protocol);
  // A start beyond 2^31 - 1 is asked for as 2^31 - 1 (the library maps it to its own range).
  auto high = protocol->generate_prekeys(false, 4294967295u, 3);
  auto capped = protocol->generate_prekeys(false, 2147483647u, 3);
  ASSERT_TRUE(high && capped);
  ASSERT_EQ(high->size(), 3u);
  // Compares ids only, since the keys of the two batches are generated separately.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*high)[i].id, (*capped)[i].id);

  auto s = legacy();
  // A count of 0 returns before the own row is needed. With a count of 2 the next id has to come
  // from that row, so the call fails until an identity is stored.
  ok(session::SignalProtocol::generate_and_store_prekeys(s, false, 0));  // no own row needed
  auto missing = block(session::SignalProtocol::generate_and_store_prekeys(s, false, 2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root_cause(), "no own device stored, cannot replenish prekeys");
  auto identity = protocol->generate_identity(false, 0);
  ASSERT_TRUE(identity);
  ok(session::persist_generated_identity(s, *identity));
  EXPECT_EQ(number("SELECT next_prekey_id FROM omemo_own"), 1);
  // `next` is the id written to the own row before the batch, `next_after` the one expected there
  // after 100 prekeys.
  struct WrapCase {
    std::int64_t next;
    std::int64_t next_after;
  };
  // A batch that would pass 2^31 - 1 starts over at 1.
  const WrapCase cases[] = {{2147483600, 101}, {2147483547, 2147483647}, {2147483647, 101}};
  for (const auto& c : cases) {
    // Emptied for each case, so that the count of 100 covers this batch alone.
    exec("DELETE FROM omemo_prekeys");
    exec("UPDATE omemo_own SET next_prekey_id = " + std::to_string(c.next));
    ok(session::SignalProtocol::generate_and_store_prekeys(s, false, 100));
    EXPECT_EQ(number("SELECT COUNT(*) FROM omemo_prekeys"), 100) << c.next;
    EXPECT_EQ(number("SELECT next_prekey_id FROM omemo_own"), c.next_after) << c.next;
  }
}

}  // namespace store_test
}  // namespace
