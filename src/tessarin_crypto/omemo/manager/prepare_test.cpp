/*
 * Exercises session preparation and reset against a scripted transport and real database rows. The
 * tests first publish or generate a peer identity, then call the manager and judge the result by
 * the stored session bytes, row counts, trust values and the number of bundle requests. Since
 * managers and stores are created as needed, what carries over from one step to the next within a
 * test lies in the database and the transport. The preparation tests run for both OMEMO versions,
 * the reset tests for OMEMO 2 only.
 */
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"

namespace {
namespace prepare_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;

// The SQL texts below spell this JID out as 'b@x', so changing it here means changing them too.
constexpr const char* kB = "b@x";

class PrepareTest : public ManagerTest {
 protected:
  // Returns a copy of the raw record. Equal bytes before and after a call show that the session
  // was left alone; different bytes show that it was rebuilt.
  std::optional<Bytes> session_record(std::uint32_t device) {
    auto s = store();
    auto record = block(s.load_session(kB, device));
    if (!record || !*record) return std::nullopt;
    return Bytes((*record)->view().begin(), (*record)->view().end());
  }
  // The table named must have the columns account, contact_jid and device_id. The namespace is not
  // part of the filter.
  std::int64_t rows(const std::string& table, std::uint32_t device) {
    return count("SELECT COUNT(*) FROM " + table +
                 " WHERE account='me@x' AND contact_jid='b@x' "
                 "AND device_id=" +
                 std::to_string(device));
  }
  // Takes the path that may ask the transport for a bundle, which lets a test count the requests
  // it causes.
  base::Result<void> prepare(std::uint32_t device) {
    OmemoManager m = manager();
    const SignalStore s = store();
    return block(m.prepare_current_session(s, kB, device, ns()));
  }
  // Hands the bundle over directly and bypasses the transport, so a test can offer an identity
  // that was never published. The device id comes from the argument, not from the identity.
  base::Result<void> prepare_from(std::uint32_t device, const session::GeneratedIdentity& identity,
                                  bool force) {
    OmemoManager m = manager();
    const SignalStore s = store();
    OmemoBundle bundle;
    bundle.device_id = device;
    bundle.identity_key = identity.identity_public;
    bundle.signed_prekey_id = identity.signed_prekey_id;
    bundle.signed_prekey_public = identity.signed_prekey_public;
    bundle.signed_prekey_signature = identity.signed_prekey_signature;
    for (const auto& prekey : identity.prekeys)
      bundle.prekeys.emplace_back(prekey.id, prekey.public_key);
    return block(m.prepare_current_session_from_bundle(s, kB, device, bundle, ns(), force));
  }
  // The peer's identity with a new signed prekey (id 2), kept in its rows.
  session::GeneratedIdentity rotated(session::GeneratedIdentity identity) {
    // Keeps the identity key pair and replaces only the signed prekey. The id is 2 on every call,
    // so a second rotation differs from the first in its key and signature; the marker notices
    // this because it holds the public key as well as the id.
    auto protocol = session::SignalProtocol::create();
    auto record = protocol->regenerate_signed_prekey_record(identity.identity_key_pair.view(), 2);
    if (!record) throw std::runtime_error(record.error().to_string());
    identity.signed_prekey_id = 2;
    identity.signed_prekey_public =
        *protocol->signed_prekey_public_from_record(omemo2(), record->view());
    identity.signed_prekey_signature =
        *protocol->signed_prekey_signature_from_record(omemo2(), record->view());
    auto s = store(kB);
    if (!block(s.store_signed_prekey(2, *record))) throw std::runtime_error("store spk");
    return identity;
  }
  // Needs an existing session, since the record is dereferenced unchecked. A result of 0 stands
  // for a fresh chain and also for a record that yields no chain state.
  std::uint32_t chain_index(std::uint32_t device) {
    auto protocol = session::SignalProtocol::create();
    auto record = session_record(device);
    auto state = protocol->sender_chain_state(*record);
    return state && *state ? (*state)->first : 0;
  }
};

// Walks one device through the outcomes in order. Each step builds on the rows the one before left
// behind, so the steps cannot be reordered.
TEST_P(PrepareTest, StateTable) {
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  const auto bundle_key = ScriptedTransport::Key{kB, bundle_node(ns(), device)};

  // First meeting: build, marker, discovery trust, no notice.
  ASSERT_TRUE(prepare(device));
  EXPECT_EQ(rows("omemo_sessions", device), 1);
  EXPECT_EQ(rows("omemo_session_bundles", device), 1);
  EXPECT_EQ(trust_of(kB, device), "automatically_trusted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_batches"), 0);
  const Bytes first = *session_record(device);

  // A session: prepare_current_session asks nobody.
  ASSERT_TRUE(prepare(device));
  // The single request is the one from the first meeting; a second fetch would make it 2.
  EXPECT_EQ(transport_.requests_to(bundle_key), 1u);

  // The same bundle again: untouched. Without a marker: the marker only.
  OmemoManager m = manager();
  auto fetched = block(m.fetch_bundle(kB, device, ns()));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  const SignalStore s = store();
  ASSERT_TRUE(block(m.prepare_current_session_from_bundle(s, kB, device, *fetched, ns(), false)));
  EXPECT_EQ(*session_record(device), first);
  // Removing the marker while keeping the session forces the case in which the bundle is recorded
  // but nothing is built.
  exec("DELETE FROM omemo_session_bundles");
  ASSERT_TRUE(block(m.prepare_current_session_from_bundle(s, kB, device, *fetched, ns(), false)));
  EXPECT_EQ(*session_record(device), first);
  EXPECT_EQ(rows("omemo_session_bundles", device), 1);

  // Forced: rebuilt, trust unchanged.
  set_trust(kB, device, "verified");
  ASSERT_TRUE(block(m.prepare_current_session_from_bundle(s, kB, device, *fetched, ns(), true)));
  EXPECT_NE(*session_record(device), first);
  EXPECT_EQ(trust_of(kB, device), "verified");
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_batches"), 0);
}

// The two versions part ways here: OMEMO 2 replaces the session after a new signed prekey, legacy
// keeps it. Common to both is that the user's decision stays and no notice is written, since the
// identity key is the same.
TEST_P(PrepareTest, RotatedSignedPrekeyKeepsTheDecision) {
  own_device();
  auto identity = persisted(kB);
  publish_bundle_of(kB, identity);
  const std::uint32_t device = identity.device_id;
  ASSERT_TRUE(prepare(device));
  const Bytes before = *session_record(device);
  // Serves as a probe: the row disappears when the session is invalidated and survives when it is
  // kept. It is inserted once, so in OMEMO 2 it is gone from the first round on.
  exec(
      "INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id) VALUES "
      "('me@x', '" +
      ns_uri(ns()) + "', 'b@x', " + std::to_string(device) + ")");
  // Runs with an accepting and a refusing decision, because neither may be lost or turned into the
  // other.
  for (const char* decision : {"verified", "rejected"}) {
    set_trust(kB, device, decision);
    identity = rotated(std::move(identity));
    ASSERT_TRUE(prepare_from(device, identity, false));
    if (omemo2()) {
      // A new incarnation of the session, the identity row and its decision kept.
      EXPECT_NE(*session_record(device), before) << decision;
      EXPECT_EQ(rows("omemo_session_health", device), 0) << decision;
      EXPECT_EQ(query_text("SELECT signed_prekey_id FROM omemo_session_bundles WHERE device_id=" +
                           std::to_string(device)),
                "2");
    } else {
      // A changed signed prekey alone does not replace a legacy session.
      EXPECT_EQ(*session_record(device), before) << decision;
      EXPECT_EQ(rows("omemo_session_health", device), 1) << decision;
    }
    EXPECT_EQ(trust_of(kB, device), decision);
    EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_batches"), 0);
  }
}

// Under the same device id a different identity key must replace the session, clear its health row
// and leave one notice for the user.
TEST_P(PrepareTest, NewIdentityKeyIsNoticed) {
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_TRUE(prepare(device));
  exec(
      "INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id) VALUES "
      "('me@x', '" +
      ns_uri(ns()) + "', 'b@x', " + std::to_string(device) + ")");
  const Bytes before = *session_record(device);
  // The device was reinstalled: same id, a new identity.
  const auto reinstalled = generate();
  ASSERT_TRUE(prepare_from(device, reinstalled, false));
  EXPECT_NE(*session_record(device), before);
  EXPECT_EQ(rows("omemo_session_health", device), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_batches WHERE effective_mode='default'"),
            1);
  // Compares the key in the notice with the one now stored for the device, which shows that the
  // notice names the new identity and in the same encoding.
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_identities WHERE device_id=" +
                  std::to_string(device) +
                  " AND identity_key=(SELECT identity_key FROM omemo_identities WHERE "
                  "account='me@x' AND contact_jid='b@x' AND device_id=" +
                  std::to_string(device) + ")"),
            1);
}

// A key cut to 7 bytes fails to decode before anything is built. Only the start of the message is
// compared, because the text after the last colon comes from the decoder.
TEST_P(PrepareTest, UndecodableIdentityNamesItsLength) {
  own_device();
  auto identity = generate();
  identity.identity_public.resize(7);
  auto prepared = prepare_from(42, identity, false);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().message().starts_with(
      "decode remote identity public failed for b@x/42: namespace=" + ns_uri(ns()) +
      " identity_len=7: "))
      << prepared.error().message();
}

// The store takes its clock as a plain function pointer, which cannot carry state, so the instant
// lives in a variable at namespace scope.
std::int64_t pinned_now = 0;
std::int64_t pinned_clock() {
  return pinned_now;
}

// Tests both limits from each side that matters: index 499 against 500, and then a repair that is
// 299 s old. The bundle request count shows whether a rebuild was attempted.
TEST_P(PrepareTest, ExhaustedSendingChainIsRebuiltOnce) {
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  ASSERT_TRUE(prepare(device));
  const auto bundle_key = ScriptedTransport::Key{kB, bundle_node(ns(), device)};
  OmemoManager m = manager();
  const SignalStore s = store();
  advance_chain(kB, device, 499);
  ASSERT_EQ(chain_index(device), 499u);
  ASSERT_TRUE(block(m.prepare_session_for_send(s, kB, device, ns())));
  EXPECT_EQ(transport_.requests_to(bundle_key), 1u);  // 499: prepared normally

  // One more step takes the index from 499 to 500, the first value that counts as exhausted.
  advance_chain(kB, device, 1);
  base::log::ScopedLogCapture log;
  ASSERT_TRUE(block(m.prepare_session_for_send(s, kB, device, ns())));
  EXPECT_EQ(transport_.requests_to(bundle_key), 2u);
  // The new session starts its chain at 0, which shows that the old one was really replaced and
  // not merely checked.
  EXPECT_EQ(chain_index(device), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_session_health WHERE last_repair_ts > 0"), 1);
  EXPECT_TRUE(logged(log, "OMEMO " + ns_uri(ns()) + " sending chain for b@x/" +
                              std::to_string(device) + " reached 500; rebuilding over it"));

  // A repair 299 s ago holds the next rebuild back (on a clock that stands still, so the
  // second boundary cannot pass between the write and the check).
  advance_chain(kB, device, 500);
  pinned_now = tessarin_core::time::now_unix();
  exec("UPDATE omemo_session_health SET last_repair_ts = " + std::to_string(pinned_now - 299));
  const SignalStore pinned(pool(), kMe, ns_uri(ns()), &pinned_clock);
  ASSERT_TRUE(block(m.prepare_session_for_send(pinned, kB, device, ns())));
  EXPECT_EQ(transport_.requests_to(bundle_key), 2u);
  // The send was still prepared, on the existing session: 299 is below the gap of 300, so the
  // chain stays at 500 and no bundle is requested.
  EXPECT_EQ(chain_index(device), 500u);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, PrepareTest,
                         ::testing::Values(OmemoNamespace::Legacy, OmemoNamespace::Omemo2),
                         version_name);

class ResetTest : public ManagerTest {};

// One device has a proper bundle and the other is listed without one. The reset still succeeds,
// because an unusable bundle is logged and skipped.
TEST_P(ResetTest, UnusableBundleIsSkippedAndMatchingSessionsRebuilt) {
  own_device();
  const std::uint32_t good = add_peer_device(kB);
  const std::uint32_t bare = add_peer_device(kB, false);
  OmemoManager m = manager();
  const SignalStore s = store();
  ASSERT_TRUE(block(m.prepare_current_session(s, kB, good, OmemoNamespace::Omemo2)));
  // Set before the reset so that the later check shows a forced rebuild leaving the user's
  // decision in place.
  set_trust(kB, good, "verified");
  base::log::ScopedLogCapture log;
  auto reset = block(m.reset_omemo2_sessions(kB));
  ASSERT_TRUE(reset) << reset.error().to_string();
  EXPECT_EQ(trust_of(kB, good), "verified");
  EXPECT_TRUE(logged(log, "OMEMO 2 session reset skipped b@x/" + std::to_string(bare) +
                              ": bundle response has no usable payload for"));
}

TEST_P(ResetTest, TimeOutsCountAsFailures) {
  rt::test_support::PausedClock clock;
  const auto start = clock.now();
  own_device();
  transport_.publish("c@x", list_node(ns()), "current", device_list_element(ns(), {5, 6}));
  // In OMEMO 2 the bundles of a contact's devices are items of one node, so this single entry
  // holds up the requests for both 5 and 6.
  transport_.hanging.insert({"c@x", bundle_node(ns(), 5)});
  OmemoManager m = manager();
  auto handle = rt::spawn(loop_.executor(), m.reset_omemo2_sessions("c@x"));
  // The first request's timer has to be armed before the clock moves on; otherwise the 20 s would
  // be counted from the later time. The requests run one after another, so the second device needs
  // its own wait and advance.
  ASSERT_TRUE(clock.wait_for_deadline(start + std::chrono::hours(1)));
  clock.advance(std::chrono::seconds(20));
  ASSERT_TRUE(clock.wait_for_deadline(start + std::chrono::seconds(20) + std::chrono::hours(1)));
  clock.advance(std::chrono::seconds(20));
  auto joined = block(handle.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  // Unlike an unusable bundle, a timeout counts as a failure, and the first one did not keep the
  // second device from being tried.
  EXPECT_EQ(joined->error().to_string(), "Could not reset OMEMO 2 sessions for 2 devices");
}

// The list exists but is empty, so loading it succeeds and the error comes from the check for an
// empty list.
TEST_P(ResetTest, NoDevices) {
  transport_.publish("c@x", list_node(ns()), "current", device_list_element(ns(), {}));
  OmemoManager m = manager();
  auto reset = block(m.reset_omemo2_sessions("c@x"));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().to_string(), "No OMEMO 2 devices found for c@x");
}

INSTANTIATE_TEST_SUITE_P(Omemo2, ResetTest, ::testing::Values(OmemoNamespace::Omemo2),
                         version_name);

}  // namespace prepare_test
}  // namespace
