/*
 * Runs the first trust decision and the recording of trust notices against real rows, once per
 * OMEMO namespace. Each test seeds identities and device rows with SQL, calls the manager, and
 * reads the resulting trust, policy state or notice batches back from the tables. The order of
 * calls matters: a discovery leaves a policy row behind, and the next discovery compares its mode
 * with that row to see whether Strict has just begun.
 */
#include <gtest/gtest.h>

#include "tessarin_core/settings.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"

namespace {
namespace trust_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using tessarin_core::enums::OmemoTrustMode;

constexpr const char* kB = "b@x";

class DiscoveryTrustTest : public ManagerTest {
 protected:
  // B's device with a stored identity (key byte `k`), active or not, and a trust word.
  void identity(std::uint32_t device, const std::string& trust, bool active = true) {
    // The device id doubles as the last hex digit of the key, so ids must stay between 1 and 9: 10
    // would give x'010', an odd number of digits and not a valid blob.
    exec(
        "INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, "
        "identity_key, trust, trust_source) VALUES ('me@x', '" +
        ns_uri(ns()) + "', 'b@x', " + std::to_string(device) + ", x'0" + std::to_string(device) +
        "', '" + trust + "', 'manual')");
    // Whether a device is active is stored here and not with the identity; grandfathering and
    // notices both depend on it.
    exec(
        "INSERT INTO omemo_devices (account, namespace, contact_jid, device_id, active) VALUES "
        "('me@x', '" +
        ns_uri(ns()) + "', 'b@x', " + std::to_string(device) + ", " + (active ? "1" : "0") + ")");
  }
  void discover(std::uint32_t device) {
    OmemoManager m = manager();
    const SignalStore s = store();
    // The same single byte that identity() stored for this device, so the call refers to the
    // seeded row.
    Bytes key = {static_cast<std::uint8_t>(device)};
    auto done = block(m.apply_discovery_trust(s, kB, device, key));
    ASSERT_TRUE(done) << done.error().to_string();
  }
};

TEST_P(DiscoveryTrustTest, FirstDeviceTakesTheMode) {
  // Seeded with the opposite of the expected trust, so a call that changes nothing would fail the
  // test. Device 2 below is seeded the same way.
  identity(1, "needs_review");
  discover(1);
  EXPECT_EQ(trust_of(kB, 1), "automatically_trusted");
  EXPECT_EQ(query_text("SELECT last_effective_mode FROM omemo_contact_policy_state"), "default");
  EXPECT_EQ(query_text("SELECT trust_source FROM omemo_identities"), "manual");

  // Strict by a manual verification of another device: no row before, no grandfathering.
  exec("DELETE FROM omemo_contact_policy_state");
  exec(
      "INSERT INTO omemo_contact_trust_overrides (account, contact_jid, mode) VALUES ('me@x', "
      "'b@x', 'strict')");
  identity(2, "automatically_trusted");
  discover(2);
  EXPECT_EQ(trust_of(kB, 2), "needs_review");
}

// Builds the switch in steps: a discovery under Default writes the policy row, the global mode
// changes, and the next discovery finds the old mode in that row and raises the active devices
// waiting for review.
TEST_P(DiscoveryTrustTest, StrictnessGrandfathersDevicesInUseOnly) {
  identity(1, "needs_review");
  identity(2, "verified");
  identity(3, "rejected");
  identity(4, "needs_review", false);
  identity(5, "needs_review");
  discover(5);  // a "default" row now exists
  // The discovery just made device 5 automatically trusted; it is set back so that the switch has
  // something to raise.
  exec("UPDATE omemo_identities SET trust='needs_review' WHERE device_id=5");
  tessarin_core::settings::set_omemo_trust_mode(OmemoTrustMode::Strict);
  identity(6, "automatically_trusted");
  discover(6);
  EXPECT_EQ(trust_of(kB, 1), "automatically_trusted");
  EXPECT_EQ(trust_of(kB, 2), "verified");  // never demoted
  EXPECT_EQ(trust_of(kB, 3), "rejected");
  EXPECT_EQ(trust_of(kB, 4), "needs_review");  // inactive: not grandfathered
  EXPECT_EQ(trust_of(kB, 5), "automatically_trusted");
  EXPECT_EQ(trust_of(kB, 6), "needs_review");  // seen after the switch
  EXPECT_EQ(query_text("SELECT last_effective_mode FROM omemo_contact_policy_state"), "strict");
}

// Of the five identities only 1 and 2 are both active and unverified. The second call finds the
// same set and must not add another batch.
TEST_P(DiscoveryTrustTest, PendingNoticeOnceForUnverifiedActiveIdentities) {
  identity(1, "automatically_trusted");
  identity(2, "needs_review");
  identity(3, "verified");
  identity(4, "rejected");
  identity(5, "automatically_trusted", false);
  OmemoManager m = manager();
  const SignalStore s = store();
  ASSERT_TRUE(block(m.record_pending_trust_notice(s, kB)));
  ASSERT_TRUE(block(m.record_pending_trust_notice(s, kB)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_batches"), 1);
  EXPECT_EQ(query_text("SELECT group_concat(device_id) FROM (SELECT device_id FROM "
                       "omemo_trust_notice_identities ORDER BY device_id)"),
            "1,2");
  // Nothing unverified and active: nothing recorded.
  exec("DELETE FROM omemo_identities WHERE device_id IN (1, 2)");
  // What remains is verified (3), rejected (4) or inactive (5), so the list handed to the store is
  // empty and the count stays at one.
  ASSERT_TRUE(block(m.record_pending_trust_notice(s, kB)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_trust_notice_batches"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, DiscoveryTrustTest,
                         ::testing::Values(OmemoNamespace::Legacy, OmemoNamespace::Omemo2),
                         version_name);

}  // namespace trust_test
}  // namespace
