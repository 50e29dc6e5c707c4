// Decryption shared with the push helper program, a second process on the same database file:
// one ciphertext opens once across the live path, the archive and the helper, and the helper's
// hold on a contact's decrypt lock makes our decryption wait and our heartbeats skip.

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/push_helper/push_helper.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"

namespace {
namespace decrypt_processes_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;
using namespace tessarin_crypto::omemo::manager::test_support;
using tessarin_test::PushHelper;

class DecryptProcessesTest : public ReceiveTest {
 protected:
  std::filesystem::path work_dir() {
    auto dir = dir_ / "helper";
    std::filesystem::create_directories(dir);
    return dir;
  }
  // The helper's outcome of decrypting the element.
  std::string helper_decrypt(const xmpp::Element& element) {
    const auto file = work_dir() / "element.xml";
    std::ofstream(file) << element.to_string();
    auto helper = PushHelper::start_decrypt(kMe, kPeerB, file, work_dir());
    if (!helper) return "<start failed: " + helper.error().to_string() + ">";
    auto ended = helper->wait_exit();
    if (!ended) return "<failed: " + ended.error().to_string() + ">";
    return helper->output();
  }
};

TEST_P(DecryptProcessesTest, OneCiphertextOpensOnceAcrossPathsAndProcesses) {
  const std::uint32_t device = add_peer_device(kPeerB);
  ASSERT_EQ(body_of(from_b(device, "first")), "first");

  // The helper first: ours, live and from the archive, find it taken.
  const xmpp::Element pushed = from_b(device, "while asleep");
  EXPECT_EQ(helper_decrypt(pushed), "decrypted:while asleep\n");
  EXPECT_EQ(body_of(pushed), "<none>");
  EXPECT_EQ(body_of(pushed), "<none>");

  // The live path first: the archive and the helper get nothing.
  const xmpp::Element live = from_b(device, "awake");
  EXPECT_EQ(body_of(live), "awake");
  EXPECT_EQ(body_of(live), "<none>");
  EXPECT_EQ(helper_decrypt(live), "none\n");
}

TEST_P(DecryptProcessesTest, AHeldDecryptLockDelaysDecryptionAndSkipsHeartbeats) {
  const std::uint32_t device = add_peer_device(kPeerB);
  ASSERT_EQ(body_of(from_b(device, "first")), "first");
  if (omemo2()) {
    OmemoManager m = manager();
    block(m.record_ratchet_heartbeat(store(), kPeerB, device, Bytes(32, 4), 53));
    // Sent at once, then owed again by a later counter.
    exec("UPDATE omemo_ratchet_health SET seen_counter = 106");
  }
  const xmpp::Element message = from_b(device, "after the lock");

  auto helper = PushHelper::start_holding_decrypt_lock(kPeerB, work_dir());
  ASSERT_TRUE(helper) << helper.error().to_string();
  ASSERT_TRUE(helper->wait_ready());

  if (omemo2()) {
    OmemoManager m = manager();
    const std::size_t before = transport_.messages.size();
    auto skipped = block(m.send_pending_heartbeats());
    ASSERT_TRUE(skipped) << skipped.error().to_string();
    EXPECT_EQ(*skipped, 0u);
    EXPECT_EQ(transport_.messages.size(), before);
  }

  // Our decryption waits for the helper's lock.
  OmemoManager m = manager();
  auto context = ReceiveTest::context();
  auto running =
      rt::spawn(loop_.executor(), m.decrypt(kPeerB, message, context, LegacyRepairMode::Off));
  EXPECT_FALSE(running.is_finished());
  EXPECT_EQ(claims(), 1);  // only the first message's: ours has not claimed yet
  ASSERT_TRUE(helper->stop());
  auto joined = block(running.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().to_string();
  ASSERT_TRUE(**joined);
  EXPECT_EQ((**joined)->body, "after the lock");

  if (omemo2()) {
    OmemoManager later = manager();
    EXPECT_EQ(block(later.send_pending_heartbeats()).value_or(0), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, DecryptProcessesTest,
                         ::testing::Values(OmemoNamespace::Omemo2, OmemoNamespace::Legacy),
                         version_name);

}  // namespace decrypt_processes_test
}  // namespace
