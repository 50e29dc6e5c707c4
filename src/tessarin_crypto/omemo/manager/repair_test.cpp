/*
 * Drives session repairs and ratchet heartbeats through a manager with a scripted transport and a
 * database that the tests read and change with SQL. Time passes by rewriting stored timestamps
 * instead of waiting. What left the manager is judged by transport_.messages, and peer_decrypt
 * shows that the peer can read it. The repair tests run for the legacy version and the heartbeat
 * tests for OMEMO 2.
 */
#include <gtest/gtest.h>

#include "rt/test_support.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_crypto/omemo/manager/repair.hpp"

namespace {
namespace repair_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;

constexpr const char* kB = "b@x";

class RepairTest : public ManagerTest {
 protected:
  std::string health(std::uint32_t device, const std::string& column) {
    return query_text("SELECT " + column + " FROM omemo_session_health WHERE contact_jid='b@x' " +
                      "AND device_id=" + std::to_string(device))
        .value_or("<none>");
  }
  // An update only: the row must already exist, so a failure or a repair has to be recorded first.
  void set_health(std::uint32_t device, const std::string& assignment) {
    exec("UPDATE omemo_session_health SET " + assignment +
         " WHERE contact_jid='b@x' AND device_id=" + std::to_string(device));
  }
  // Builds an error that counts as repairable. The decision rests on the SessionCipherError type,
  // so the number plays no part in it.
  static base::Error cipher_failure() {
    return session::DecryptError(session::SessionCipherError{-1005});
  }
};

// Follows one device through both stages: Deferred raises the count to 1 and sends nothing, then
// the sweep rebuilds the session, resets the count and stores the repair time.
TEST_P(RepairTest, DeferredMarksAndTheSweepRepairs) {
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  OmemoManager m = manager();
  LegacySessionRepairHandler handler(m);

  // A payload error is not the session's fault; Off mode keeps no books.
  EXPECT_FALSE(
      block(handler.handle(kB, device, base::Error("bad tag"), LegacyRepairMode::Immediate)));
  EXPECT_FALSE(block(handler.handle(kB, device, cipher_failure(), LegacyRepairMode::Off)));
  EXPECT_EQ(health(device, "failure_count"), "<none>");

  EXPECT_FALSE(block(handler.handle(kB, device, cipher_failure(), LegacyRepairMode::Deferred)));
  EXPECT_EQ(health(device, "failure_count"), "1");
  EXPECT_TRUE(transport_.messages.empty());

  auto repaired = block(m.repair_pending_sessions());
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_EQ(*repaired, 1u);
  EXPECT_EQ(health(device, "failure_count"), "0");
  EXPECT_NE(health(device, "last_repair_ts"), "0");
  // The key transport of the new session.
  ASSERT_EQ(transport_.messages.size(), 1u);
  EXPECT_TRUE(peer_decrypt(kB, device, transport_.messages[0].second));
}

// Tests both sides of the limit by moving the stored repair time: 3599 seconds ago is refused,
// 3600 is allowed.
TEST_P(RepairTest, ImmediateRepairsOncePerHour) {
  own_device();
  const std::uint32_t device = add_peer_device(kB);
  OmemoManager m = manager();
  LegacySessionRepairHandler handler(m);
  EXPECT_TRUE(block(handler.handle(kB, device, cipher_failure(), LegacyRepairMode::Immediate)));
  const std::int64_t now = store().now();
  set_health(device, "last_repair_ts = " + std::to_string(now - 3599));
  EXPECT_EQ(block(handler.attempt(kB, device)), RepairOutcome::RecentlyRepaired);
  set_health(device, "last_repair_ts = " + std::to_string(now - 3600));
  EXPECT_EQ(block(handler.attempt(kB, device)), RepairOutcome::Repaired);
}

TEST_P(RepairTest, AFailedFetchKeepsTheSweepAwayForADay) {
  own_device();
  // With false the peer's device exists but its bundle cannot be fetched, which is what the
  // failure time below records.
  const std::uint32_t device = add_peer_device(kB, false);
  OmemoManager m = manager();
  LegacySessionRepairHandler handler(m);
  EXPECT_FALSE(block(handler.handle(kB, device, cipher_failure(), LegacyRepairMode::Immediate)));
  // The mark was set before the fetch and survives its failure.
  EXPECT_EQ(health(device, "failure_count"), "1");
  EXPECT_NE(health(device, "last_failed_fetch_ts"), "0");

  const auto bundle = ScriptedTransport::Key{kB, bundle_node(ns(), device)};
  // Requests are counted because the sweep returns 0 both when it leaves the device out and when
  // it tries and fails.
  const std::size_t fetches = transport_.requests_to(bundle);
  // The 99 stands in for an error, so a sweep that fails as a whole cannot pass for one that
  // repaired nothing.
  EXPECT_EQ(block(m.repair_pending_sessions()).value_or(99), 0u);
  EXPECT_EQ(transport_.requests_to(bundle), fetches);

  // A failure exactly 86400 seconds old no longer holds the device back: the sweep asks once more,
  // and the repair count stays 0 because the bundle is still missing.
  set_health(device, "last_failed_fetch_ts = " + std::to_string(store().now() - 86400));
  EXPECT_EQ(block(m.repair_pending_sessions()).value_or(99), 0u);
  EXPECT_EQ(transport_.requests_to(bundle), fetches + 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, RepairTest, ::testing::Values(OmemoNamespace::Legacy),
                         version_name);

// Heartbeats on one chain of a peer's device, with a session to it.
class HeartbeatTest : public ManagerTest {
 protected:
  // Opens the session up front, since a heartbeat can only be encrypted to a device that has one.
  std::uint32_t ready_device() {
    own_device();
    const std::uint32_t device = add_peer_device(kB);
    OmemoManager m = manager();
    EXPECT_TRUE(block(m.prepare_current_session(store(), kB, device, ns())));
    return device;
  }
  // Returns how many messages this one call sent, not the total. The default key, 32 bytes of 9,
  // makes calls without a key continue the same chain.
  std::size_t record(std::uint32_t device, std::uint32_t counter, Bytes key = Bytes(32, 9)) {
    const std::size_t before = transport_.messages.size();
    OmemoManager m = manager();
    block(m.record_ratchet_heartbeat(store(), kB, device, std::move(key), counter));
    return transport_.messages.size() - before;
  }
};

TEST_P(HeartbeatTest, OneHeartbeatPerFiftyThreeMessagesOfAChain) {
  const std::uint32_t device = ready_device();
  EXPECT_EQ(record(device, 52), 0u);
  // Below the threshold not even a row is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM omemo_ratchet_health"), 0);
  EXPECT_EQ(record(device, 53), 1u);
  std::size_t sent = 0;
  // After the heartbeat at 53 the next is due at 53 + 53 = 106, so the 52 counters from 54 to 105
  // must send nothing.
  for (std::uint32_t n = 54; n <= 105; ++n) sent += record(device, n);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(record(device, 106), 1u);
  EXPECT_EQ(record(device, 60), 0u);  // out of order: the stored counter stays
  EXPECT_EQ(query_text("SELECT seen_counter FROM omemo_ratchet_health"), "106");
  // A new chain starts over.
  EXPECT_EQ(record(device, 53, Bytes(32, 10)), 1u);

  // The heartbeat: our device as sender, one key for the peer's device, no payload.
  auto parsed = protocol::parse_encrypted(transport_.messages.back().second);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sid, own_device());
  ASSERT_EQ(parsed->keys.size(), 1u);
  EXPECT_EQ(parsed->keys[0].rid, device);
  EXPECT_FALSE(parsed->payload);
  auto material = peer_decrypt(kB, device, transport_.messages.back().second);
  ASSERT_TRUE(material) << material.error().to_string();
  EXPECT_EQ(*material, Bytes(32, 0));
}

// Two heartbeats are owed for different reasons: that of c@x fails for want of a session, that of
// b@x waits for a lock. Only the second can be settled by a later run.
TEST_P(HeartbeatTest, OwedHeartbeatsWaitForAFreeDecryptLockAndAWorkingSend) {
  const std::uint32_t device = ready_device();
  const std::uint32_t lost = add_peer_device("c@x");  // no session: its send fails
  OmemoManager m = manager();
  // The counter 53 makes a heartbeat due; as the send fails, it stays owed in the store.
  block(m.record_ratchet_heartbeat(store(), "c@x", lost, Bytes(32, 1), 53));
  // Recorded while the lock is held elsewhere: owed.
  {
    // Holds the decrypt lock of b@x until the end of this block; the runs inside must pass that
    // contact over rather than wait for it.
    auto held = block(tessarin_core::notify_seen::DecryptLock::acquire(kB));
    ASSERT_TRUE(held) << held.error().to_string();
    // At this point only c@x is owed a heartbeat, so the 0 comes from the failing send and not
    // from the lock.
    auto sent = block(m.send_pending_heartbeats());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 0u);
    exec(
        "INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id) VALUES "
        "('me@x', '" +
        ns_uri(ns()) + "', 'b@x', " + std::to_string(device) + ")");
    // Writes the debt straight into the table, with a counter of 60 that is past 53, so that no
    // earlier call has tried to send it.
    exec(
        "INSERT INTO omemo_ratchet_health (account, namespace, contact_jid, device_id, "
        "ratchet_key, seen_counter) VALUES ('me@x', '" +
        ns_uri(ns()) + "', 'b@x', " + std::to_string(device) + ", zeroblob(32), 60)");
    sent = block(m.send_pending_heartbeats());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 0u);
    EXPECT_TRUE(transport_.messages.empty());
  }
  // The lock went with the block, so the same call now reaches b@x and sends one heartbeat; the
  // failure for c@x does not turn the result into an error.
  auto sent = block(m.send_pending_heartbeats());
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(transport_.messages.size(), 1u);
  // The failed one stays owed; the sent one is not sent again.
  EXPECT_EQ(block(store().pending_ratchet_heartbeats())->size(), 1u);
  // The heartbeat for c@x is tried again and fails again, which shows as a count of 0 and not as
  // the 99 of an error.
  EXPECT_EQ(block(m.send_pending_heartbeats()).value_or(99), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, HeartbeatTest, ::testing::Values(OmemoNamespace::Omemo2),
                         version_name);

}  // namespace repair_test
}  // namespace
