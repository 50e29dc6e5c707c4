/*
 * Exercises the OmemoManager facade and the hex helper without a network. The fixture supplies the
 * database pool, and a stub transport answers each request with a failure while recording its own
 * lifetime in a bool of the test. The trust mode test drives the manager through the stored
 * settings, so the order of writing a setting and making a manager is what it checks.
 */
#include "tessarin_crypto/omemo/manager.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/settings.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace {
namespace manager_test {

using namespace tessarin_crypto::omemo;
using manager::OmemoManager;
using tessarin_core::enums::OmemoTrustMode;

// A transport that refuses everything and notes that it is still alive.
class RefusingTransport : public manager::OmemoTransport {
 public:
  // The flag belongs to the test and has to outlive the transport, because the destructor writes
  // to it.
  ~RefusingTransport() override { *alive_ = false; }
  explicit RefusingTransport(bool* alive) : alive_(alive) { *alive_ = true; }
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq(std::optional<std::string>, xmpp::Element,
                                                          manager::IqKind) override {
    co_return base::fail("offline");
  }
  rt::Task<base::Result<void>> subscribe(std::string, std::string) override {
    co_return base::fail("offline");
  }
  rt::Task<base::Result<void>> message(std::string, xmpp::Element) override {
    co_return base::fail("offline");
  }

 private:
  bool* alive_;
};

class ManagerFacadeTest : public tessarin_data::db::test_support::DatabaseTest {};

TEST_F(ManagerFacadeTest, TrustModeIsReadOnceWhenMade) {
  bool alive = false;
  RefusingTransport transport(&alive);
  // No key, then values other than exactly "strict", give Default.
  EXPECT_EQ(OmemoManager("me@x", pool(), transport).trust_mode(), OmemoTrustMode::Default);
  // Matching is case-sensitive, so even "STRICT" falls back to Default.
  for (const char* word : {"Strict", "STRICT", "default", ""}) {
    const tessarin_core::settings::Update update{"omemoTrustMode", word};
    tessarin_core::settings::write_values({&update, 1});
    EXPECT_EQ(OmemoManager("me@x", pool(), transport).trust_mode(), OmemoTrustMode::Default)
        << word;
  }
  tessarin_core::settings::set_omemo_trust_mode(OmemoTrustMode::Strict);
  // Made while Strict is stored; the setting then changes under it. This manager must keep Strict
  // while a newly made one sees Default.
  const OmemoManager strict("me@x", pool(), transport);
  tessarin_core::settings::set_omemo_trust_mode(OmemoTrustMode::Default);
  EXPECT_EQ(strict.trust_mode(), OmemoTrustMode::Strict);
  EXPECT_EQ(OmemoManager("me@x", pool(), transport).trust_mode(), OmemoTrustMode::Default);
}

TEST_F(ManagerFacadeTest, StoresPerNamespaceForTheAccount) {
  bool alive = false;
  RefusingTransport transport(&alive);
  const OmemoManager manager("me@x", pool(), transport);
  const auto two = manager.store(device::OmemoNamespace::Omemo2);
  const auto legacy = manager.store(device::OmemoNamespace::Legacy);
  EXPECT_EQ(two.ns(), "urn:xmpp:omemo:2");
  EXPECT_EQ(legacy.ns(), "eu.siacs.conversations.axolotl");
  EXPECT_EQ(two.account(), "me@x");
  EXPECT_EQ(legacy.account(), "me@x");
}

TEST_F(ManagerFacadeTest, DroppingTheManagerLeavesTheTransport) {
  bool alive = false;
  {
    // The inner scope ends the manager first. If the manager destroyed the transport it was given,
    // the flag would already be false at the next check.
    RefusingTransport transport(&alive);
    { OmemoManager manager("me@x", pool(), transport); }
    EXPECT_TRUE(alive);
  }
  EXPECT_FALSE(alive);
}

TEST(ManagerHex, LowerCaseTwoDigitsPerByte) {
  // 0x0f shows that the leading zero of a byte is kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xab};
  EXPECT_EQ(manager::hex(bytes), "000fab");
  EXPECT_EQ(manager::hex({}), "");
}

}  // namespace manager_test
}  // namespace
