// Attention alerts against a stand-in notification service on a private bus, throttled through
// the de-duplication store in a temporary cache directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "notification_service.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/attention.hpp"

namespace {
namespace attention_test {

using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_data::attention::AlertOutcome;
using tessarin_test::dbus::NotificationServiceTest;
namespace attention = tessarin_data::attention;

// Sends alerts through deliver_alert and checks both the outcome and what the fake service
// received. A throttled alert never reaches the service, a posted one takes the sender's slot in
// the store, and a failed post leaves that slot open. deliver() blocks until the task has
// finished, so consecutive calls meet the store in order.
constexpr std::string_view kLog = "tessarin_data::attention";

class Attention : public NotificationServiceTest {
 protected:
  Attention() { env_.set("XDG_CACHE_HOME", cache_.path().string()); }

  base::Result<AlertOutcome> deliver(std::string jid, std::string name, std::string text) {
    return run(attention::deliver_alert(std::move(jid), std::move(name), std::move(text)));
  }

  // Declared before env_, so the directory outlives it: members are destroyed in reverse order.
  TempDir cache_;
  ScopedEnv env_;
};

TEST_F(Attention, OneAlertPerSenderInTheWindow) {
  EXPECT_EQ(deliver("alice@example.org", "Alice", ""), AlertOutcome::Posted);
  // The sender is what counts, so a different text does not get a second alert through.
  EXPECT_EQ(deliver("alice@example.org", "Alice", "again"), AlertOutcome::Throttled);
  EXPECT_EQ(deliver("bob@example.org", "", "Look!"), AlertOutcome::Posted);

  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "Alice");
  // An empty text is replaced by this sentence, and an empty name by the address, as calls[1]
  // shows.
  EXPECT_EQ(calls[0].body, "Alice wants your attention");
  EXPECT_EQ(calls[1].summary, "bob@example.org");
  EXPECT_EQ(calls[1].body, "Look!");
}

TEST_F(Attention, AFailedPostLeavesTheSlotFree) {
  // The service now answers with a string instead of an id, so the post fails although the call
  // was made.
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
  // Nothing could be remembered about the first alert, so the second is posted too instead of
  // being throttled.
  EXPECT_EQ(deliver("alice@example.org", "Alice", ""), AlertOutcome::Posted);
  EXPECT_EQ(fake_->notify_calls().size(), 2u);
  // Without this check the loop below would also pass on an empty log.
  EXPECT_TRUE(log_.any_from(kLog));
  for (const auto& line : log_.lines()) {
    if (line.find(std::string(kLog)) != std::string::npos) {
      EXPECT_NE(line.find("attention throttle failed for alice@example.org: "), std::string::npos)
          << line;
    }
  }
}

}  // namespace attention_test
}  // namespace
