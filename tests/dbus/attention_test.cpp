// Attention alerts against a stand-in notification service on a private bus, throttled through
// the de-duplication store in a temporary cache directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/dbus/fake_notifications.hpp"
#include "fixtures/dbus/private_bus.hpp"
#include "log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/testing.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/attention.hpp"

namespace {

using base::log::Level;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_data::attention::AlertOutcome;
using tessarin_test::LogCapture;
using tessarin_test::dbus::FakeNotifications;
using tessarin_test::dbus::PrivateBus;
namespace attention = tessarin_data::attention;

constexpr std::string_view kLog = "tessarin_data::attention";

class Attention : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    env_.set("XDG_CACHE_HOME", cache_.path().string());
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error().to_string();
    bus_ = std::move(*bus);
    auto fake = FakeNotifications::start();
    ASSERT_TRUE(fake.has_value()) << fake.error().to_string();
    fake_ = std::move(*fake);
  }

  base::Result<AlertOutcome> deliver(std::string jid, std::string name, std::string text) {
    return rt::testing::block_on(
        arbiter_.executor(),
        attention::deliver_alert(std::move(jid), std::move(name), std::move(text)));
  }

  TempDir cache_;
  ScopedEnv env_;
  rt::Arbiter arbiter_{"caller"};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeNotifications> fake_;
};

TEST_F(Attention, OneAlertPerSenderInTheWindow) {
  EXPECT_EQ(deliver("alice@example.org", "Alice", ""), AlertOutcome::Posted);
  EXPECT_EQ(deliver("alice@example.org", "Alice", "again"), AlertOutcome::Throttled);
  EXPECT_EQ(deliver("bob@example.org", "", "Look!"), AlertOutcome::Posted);

  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "Alice");
  EXPECT_EQ(calls[0].body, "Alice wants your attention");
  EXPECT_EQ(calls[1].summary, "bob@example.org");
  EXPECT_EQ(calls[1].body, "Look!");
}

TEST_F(Attention, AFailedPostLeavesTheSlotFree) {
  fake_->answer_notify_with_text(true);
  auto failed = deliver("alice@example.org", "Alice", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "post attention notification: D-Bus argument type mismatch at position 0: expected "
            "'u', found 's'");

  fake_->answer_notify_with_text(false);
  EXPECT_EQ(deliver("alice@example.org", "Alice", ""), AlertOutcome::Posted);
}

TEST_F(Attention, AStoreThatCannotBeReadDoesNotHoldTheAlertBack) {
  const auto store = tessarin_core::notify_seen::store_path();
  std::filesystem::create_directories(store);  // a directory where the store should be
  EXPECT_EQ(deliver("alice@example.org", "Alice", ""), AlertOutcome::Posted);
  EXPECT_EQ(deliver("alice@example.org", "Alice", ""), AlertOutcome::Posted);
  EXPECT_EQ(fake_->notify_calls().size(), 2u);
  EXPECT_TRUE(LogCapture::instance().any_from(kLog));
  for (const auto& line : LogCapture::instance().lines()) {
    if (line.find(std::string(kLog)) != std::string::npos) {
      EXPECT_NE(line.find("attention throttle failed for alice@example.org: "), std::string::npos)
          << line;
    }
  }
}

}  // namespace
