/*
 * Checks which devices gather_targets picks, using real database rows and a transport scripted to
 * publish, refuse or hang, and then the texts for omitted devices and failed sends. The
 * TargetsTest cases run once per OMEMO namespace; the text tests at the end build their inputs by
 * hand and need no store. Rows are written with plain SQL under the account me@x. A test that
 * changes the trust mode does so before it builds the manager that should use it.
 */
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"

namespace {
namespace targets_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using tessarin_core::enums::OmemoTrustMode;

// The SQL texts below spell out 'b@x' themselves, so a change here has to be made there as well.
constexpr const char* kB = "b@x";

// Seeds peer devices and runs the gathering to its end. The test parameter is the namespace, which
// ns() supplies to both the rows and the calls, so that they meet in the same store.
class TargetsTest : public ManagerTest {
 protected:
  // B's devices in the store: ids 1 to 5 with trust auto, verified, review, none, rejected.
  void store_b_devices() {
    std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5};
    auto s = store();
    ASSERT_TRUE(block(s.replace_device_list(kB, ids)));
    const char* trusts[] = {"automatically_trusted", "verified", "needs_review", nullptr,
                            "rejected"};
    for (std::uint32_t id = 1; id <= 5; ++id) {
      // Device 4 stays in the device list but gets no identity row, which is the case where
      // trust_exclusion sees no trust at all.
      if (trusts[id - 1] == nullptr) continue;
      exec(
          "INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, "
          "identity_key, trust, trust_source) VALUES ('me@x', '" +
          ns_uri(ns()) + "', 'b@x', " + std::to_string(id) + ", x'05" + std::string(64, 'a') +
          "', '" + trusts[id - 1] + "', 'manual')");
    }
  }
  // The sending device always has id 99 here. A failed gathering throws, because the ASSERT macros
  // cannot be used in a function that returns a value.
  GatheredTargets gather(std::vector<std::string> recipients, OmemoManager& m) {
    auto gathered = block(m.gather_targets(std::move(recipients), 99, ns()));
    if (!gathered) throw std::runtime_error(gathered.error().to_string());
    return std::move(*gathered);
  }
};

// Keeps the order of the targets but drops the jid, so recipient and own devices can be told apart
// only by their ids.
std::vector<std::uint32_t> devices_of(const GatheredTargets& g) {
  std::vector<std::uint32_t> out;
  for (const auto& t : g.targets) out.push_back(t.second);
  return out;
}
// Gives entries such as "5 rejected trust", in the order in which the devices were left out.
std::vector<std::string> omissions_of(const GatheredTargets& g) {
  std::vector<std::string> out;
  for (const auto& o : g.omitted)
    out.push_back(std::to_string(o.device) + " " + o.reason.to_string());
  return out;
}

// Runs the same five devices through each mix of global mode, policy row and override. Devices 1
// and 2 always pass and 5 never does; only 3 (marked for review) and 4 (no identity) depend on the
// mode and the policy row.
TEST_P(TargetsTest, TrustModeAndPolicyTable) {
  store_b_devices();
  struct ModeCase {
    std::string name;
    OmemoTrustMode global;
    std::string setup;  // SQL run before the gathering
    std::vector<std::uint32_t> targets;
    std::vector<std::string> omitted;
  };
  // Left open on purpose: each case appends the manually_verified value and the closing bracket,
  // as in policy + "1)".
  const std::string policy =
      "INSERT INTO omemo_contact_policy_state (account, contact_jid, last_effective_mode, "
      "manually_verified) VALUES ('me@x', 'b@x', 'default', ";
  // Also left open; the case adds the mode and the bracket. After a policy row it needs "; " in
  // front, since both statements run as one text.
  const std::string override_row =
      "INSERT INTO omemo_contact_trust_overrides (account, contact_jid, mode) VALUES ('me@x', "
      "'b@x', ";
  // Device 4 shows what the policy row does: in Strict mode it is a target without the row and
  // pending with it. The override cases show that a contact's own mode wins over both the global
  // mode and a manual verification.
  const std::vector<ModeCase> cases = {
      {"default", OmemoTrustMode::Default, "", {1, 2, 3, 4}, {"5 rejected trust"}},
      {"strict without policy row",
       OmemoTrustMode::Strict,
       "",
       {1, 2, 4},
       {"3 needs review in Strict mode", "5 rejected trust"}},
      {"strict with policy row",
       OmemoTrustMode::Strict,
       policy + "0)",
       {1, 2},
       {"3 needs review in Strict mode", "4 identity pending review", "5 rejected trust"}},
      {"manually verified makes strict",
       OmemoTrustMode::Default,
       policy + "1)",
       {1, 2},
       {"3 needs review in Strict mode", "4 identity pending review", "5 rejected trust"}},
      {"override default beats verification",
       OmemoTrustMode::Strict,
       policy + "1); " + override_row + "'default')",
       {1, 2, 3, 4},
       {"5 rejected trust"}},
      {"override strict beats the default",
       OmemoTrustMode::Default,
       policy + "0); " + override_row + "'strict')",
       {1, 2},
       {"3 needs review in Strict mode", "4 identity pending review", "5 rejected trust"}},
  };
  for (const auto& c : cases) {
    // Rows left by the case before would change the next one's effective mode. The identities and
    // the device list stay, as every case uses them.
    exec("DELETE FROM omemo_contact_policy_state; DELETE FROM omemo_contact_trust_overrides");
    if (!c.setup.empty()) exec(c.setup);
    tessarin_core::settings::set_omemo_trust_mode(c.global);
    // Built anew in each case, after the setting, so that it works with this case's mode.
    OmemoManager m = manager();
    const GatheredTargets g = gather({kB}, m);
    EXPECT_EQ(devices_of(g), c.targets) << c.name;
    EXPECT_EQ(omissions_of(g), c.omitted) << c.name;
    // No own devices are stored in this test, so each target is a recipient device and the two
    // numbers must agree.
    EXPECT_EQ(g.recipient_device_count, c.targets.size()) << c.name;
  }
  EXPECT_TRUE(transport_.requests.empty());  // a stored list is never fetched
}

// The empty name and the own account are dropped at the start. The second b@x is walked in full:
// devices 1 to 4 are already taken, but 5 is excluded before that check and so appears twice.
TEST_P(TargetsTest, RecipientsFilteredAndDeduplicated) {
  store_b_devices();
  OmemoManager m = manager();
  const GatheredTargets g = gather({"", kMe, kB, kB}, m);
  EXPECT_EQ(devices_of(g), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(g.recipient_device_count, 4u);
  EXPECT_EQ(omissions_of(g), (std::vector<std::string>{"5 rejected trust", "5 rejected trust"}));
}

// The account's own list holds this device (99), one rejected device (8) and two without an
// identity (7 and 9).
TEST_P(TargetsTest, OwnDevicesUnderTheAccountMode) {
  auto s = store();
  std::vector<std::uint32_t> own = {99, 7, 8, 9};
  ASSERT_TRUE(block(s.replace_device_list(kMe, own)));
  exec(
      "INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, identity_key, "
      "trust, trust_source) VALUES ('me@x', '" +
      ns_uri(ns()) + "', 'me@x', 8, x'05', 'rejected', 'manual')");
  // Without this row, 7 and 9 would count as newly met and get keys even in Strict mode.
  exec("INSERT INTO omemo_contact_policy_state (account, contact_jid) VALUES ('me@x', 'me@x')");
  tessarin_core::settings::set_omemo_trust_mode(OmemoTrustMode::Strict);
  OmemoManager m = manager();
  const GatheredTargets g = gather({}, m);
  EXPECT_TRUE(g.targets.empty());  // 99 is this device
  EXPECT_EQ(omissions_of(g),
            (std::vector<std::string>{"7 needs review in Strict mode", "8 rejected trust",
                                      "9 needs review in Strict mode"}));
  // The gathering itself lists own devices among the omissions, unlike note_omitted, which only
  // logs them.
  EXPECT_EQ(g.omitted[0].jid, kMe);
  // The policy row is still there, but outside Strict mode it no longer holds back 7 and 9. Device
  // 8 stays out, since a rejection counts in every mode.
  tessarin_core::settings::set_omemo_trust_mode(OmemoTrustMode::Default);
  OmemoManager lenient = manager();
  const GatheredTargets d = gather({}, lenient);
  EXPECT_EQ(devices_of(d), (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(d.recipient_device_count, 0u);
}

// Nothing is stored for b@x, so the list has to come over the transport.
TEST_P(TargetsTest, EmptyStoreFetchesTheList) {
  const std::uint32_t device = add_peer_device(kB);
  OmemoManager m = manager();
  const GatheredTargets g = gather({kB}, m);
  EXPECT_EQ(devices_of(g), std::vector<std::uint32_t>{device});
  // The fetched list is kept: the next gathering asks nobody.
  transport_.requests.clear();
  gather({kB}, m);
  EXPECT_TRUE(transport_.requests.empty());
}

// The fetch succeeds and brings no ids, so the recipient must be named as having no devices and
// not as a failed fetch.
TEST_P(TargetsTest, EmptyPublishedListNamesTheRecipient) {
  transport_.publish(kB, list_node(ns()), "current", device_list_element(ns(), {}));
  OmemoManager m = manager();
  const GatheredTargets g = gather({kB}, m);
  EXPECT_EQ(g.recipients_without_devices, std::vector<std::string>{kB});
  auto required = g.require_recipient_devices(omemo2());
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().to_string(), std::string("OMEMO ") + (omemo2() ? "2" : "legacy") +
                                              " recipient advertised no devices: b@x");
}

TEST_P(TargetsTest, FetchTimesOutAfterTwentySeconds) {
  rt::test_support::PausedClock clock;
  const auto start = clock.now();
  transport_.hanging.insert({"a@x", list_node(ns())});
  OmemoManager m = manager();
  // Spawned and not blocked on, because the clock has to be moved while the fetch is still
  // waiting.
  auto handle = rt::spawn(loop_.executor(), m.gather_targets({"a@x"}, 99, ns()));
  // The request hangs (its answer would come in an hour): only the time limit can end it.
  ASSERT_TRUE(clock.wait_for_deadline(start + std::chrono::hours(1)));
  // Exactly the limit in fetch_list_bounded; with a longer limit there, the request would still be
  // open at this point.
  clock.advance(std::chrono::seconds(20));
  auto joined = block(handle.join());
  // Checks two layers, the join and the gathering. Both succeed, since a timeout is only noted for
  // its recipient.
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->fetch_failures, std::vector<std::string>{"a@x: IQ timed out"});
}

// Both fetches fail with different texts, so the message shows that each error stays with its own
// recipient and that the order is that of the recipients.
TEST_P(TargetsTest, RefusedFetchesAreNamedInOrder) {
  transport_.refusals[{"a@x", list_node(ns())}] = "item-not-found";
  transport_.refusals[{kB, list_node(ns())}] = "forbidden";
  OmemoManager m = manager();
  const GatheredTargets g = gather({"a@x", kB}, m);
  auto required = g.require_recipient_devices(omemo2());
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().to_string(),
            std::string("OMEMO ") + (omemo2() ? "2" : "legacy") +
                " device-list fetch failed: a@x: item-not-found; b@x: forbidden");
}

TEST_P(TargetsTest, EveryDeviceRejectedIsNoEligibleRecipientDevices) {
  store_b_devices();
  exec("UPDATE omemo_identities SET trust='rejected'");
  // Device 4 has no identity row for the update above to reject. In Default mode it would still
  // get a key, so it is taken off the list.
  exec("DELETE FROM omemo_devices WHERE device_id=4");
  OmemoManager m = manager();
  const GatheredTargets g = gather({kB}, m);
  auto required = g.require_recipient_devices(omemo2());
  ASSERT_FALSE(required);
  // The marker is found by its type and holds the devices themselves: 1, 2, 3 and 5.
  const auto* marker = required.error().find<NoEligibleRecipientDevices>();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->omitted.size(), 4u);
  EXPECT_EQ(required.error().to_string(),
            "no eligible recipient devices: b@x/1: rejected trust; b@x/2: rejected trust; "
            "b@x/3: rejected trust; b@x/5: rejected trust");
}

INSTANTIATE_TEST_SUITE_P(BothVersions, TargetsTest,
                         ::testing::Values(OmemoNamespace::Legacy, OmemoNamespace::Omemo2),
                         version_name);

// Fills in every cause at once and then clears them one by one, so each step shows which cause
// comes next in the order of precedence.
TEST(TargetsTexts, RequireRecipientDevicesRules) {
  GatheredTargets none;
  EXPECT_EQ(none.require_recipient_devices(true).error().to_string(),
            "OMEMO 2 has no recipient devices");
  EXPECT_EQ(none.require_recipient_devices(false).error().to_string(),
            "OMEMO legacy has no recipient devices");
  // Fetch failures come before recipients without devices and omissions.
  GatheredTargets mixed;
  mixed.fetch_failures = {"a@x: gone"};
  mixed.recipients_without_devices = {"c@x"};
  mixed.omitted = {{"d@x", 1, {OmissionReason::Rejected{}}}};
  EXPECT_EQ(mixed.require_recipient_devices(false).error().to_string(),
            "OMEMO legacy device-list fetch failed: a@x: gone");
  mixed.fetch_failures.clear();
  EXPECT_EQ(mixed.require_recipient_devices(true).error().to_string(),
            "OMEMO 2 recipient advertised no devices: c@x");
  mixed.recipients_without_devices.clear();
  EXPECT_TRUE(mixed.require_recipient_devices(true).error().has<NoEligibleRecipientDevices>());
  // One reachable device is enough: the failed fetch of another recipient does not stop the send.
  GatheredTargets some;
  some.recipient_device_count = 1;
  some.fetch_failures = {"a@x: gone"};
  EXPECT_TRUE(some.require_recipient_devices(true));
}

// One device per kind of reason, which pins each text as well as the separators. Session and
// encryption reasons carry their own detail after the colon.
TEST(TargetsTexts, OmissionReasonsAndDescriptions) {
  const std::vector<OmittedDevice> omitted = {{"a@x", 1, {OmissionReason::NeedsReview{}}},
                                              {"a@x", 2, {OmissionReason::Rejected{}}},
                                              {"a@x", 3, {OmissionReason::IdentityPending{}}},
                                              {"a@x", 4, {OmissionReason::Bundle{}}},
                                              {"a@x", 5, {OmissionReason::Session{"lost"}}},
                                              {"a@x", 6, {OmissionReason::Encryption{"broken"}}}};
  EXPECT_EQ(describe_omitted(omitted),
            "a@x/1: needs review in Strict mode; a@x/2: rejected trust; a@x/3: identity pending "
            "review; a@x/4: no usable bundle published; a@x/5: session: lost; a@x/6: "
            "encryption: broken");
  EXPECT_EQ(describe_omitted({}), "");
}

// Contexts replace the visible message but must not hide the marker: the first error is wrapped
// twice and still counts as a bundle problem.
TEST(TargetsTexts, OmissionForFindsTheUnusableBundleUnderContexts) {
  base::Error unusable = unusable_bundle_error("b@x", 7);
  unusable.context("malformed bundle for b@x/7: missing <ik>").context("prepare");
  EXPECT_EQ(omission_for(unusable).to_string(), "no usable bundle published");
  base::Error other("remote gone");
  other.context("session build timed out for b@x/7");
  // Without a marker only the outermost context is kept in the reason; "remote gone" does not
  // appear.
  EXPECT_EQ(omission_for(other).to_string(), "session: session build timed out for b@x/7");
  EXPECT_EQ(unusable_bundle_error("b@x", 7).to_string(),
            "b@x/7 has not published a usable OMEMO bundle");
}

// Covers case folding and the dropped resource, an address that is already normal, and two inputs
// that do not parse.
TEST(TargetsTexts, NormalizedBareJid) {
  EXPECT_EQ(normalized_bare_jid("B@X/phone"), "b@x");
  EXPECT_EQ(normalized_bare_jid("b@x"), "b@x");
  auto empty = normalized_bare_jid("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid JID in SCE verification context: ");
  EXPECT_EQ(normalized_bare_jid("a@@b").error().to_string(),
            "invalid JID in SCE verification context: a@@b");
}

// Runs without a namespace parameter, because note_omitted uses just the account name and its
// arguments.
class NoteOmittedTest : public tessarin_data::db::test_support::DatabaseTest {};

TEST_F(NoteOmittedTest, OwnDevicesAreOnlyLogged) {
  ScriptedTransport transport;
  const OmemoManager m(kMe, pool(), transport);
  std::vector<OmittedDevice> omitted;
  // Has to exist before the call below, or the warning would be written before anything captures
  // it.
  base::log::ScopedLogCapture log;
  m.note_omitted(omitted, kMe, 12, OmissionReason{OmissionReason::Bundle{}});
  EXPECT_TRUE(omitted.empty());
  EXPECT_TRUE(logged(log,
                     "OMEMO own device 12 omitted from an outgoing message: no "
                     "usable bundle published"));
  // The same call for a contact's device does fill the list, which shows that the jid alone
  // decides.
  m.note_omitted(omitted, "b@x", 3, OmissionReason{OmissionReason::Rejected{}});
  ASSERT_EQ(omitted.size(), 1u);
  EXPECT_EQ(omitted[0], (OmittedDevice{"b@x", 3, {OmissionReason::Rejected{}}}));
}

}  // namespace targets_test
}  // namespace
