#include "tessarin_proto/registration_task.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"

namespace tessarin_proto::registration {
namespace {

// The servers these tests talk to are in tests/proto/registration_test.cpp.
TEST(RegistrationTaskTest, ADomainThatFormsNoJidFailsBeforeAnyConnection) {
  rt::Arbiter system("xmpp-system");
  auto bus = rt::start<events::EventBus>(system.executor());
  auto [sender, receiver] = rt::mpsc::unbounded_channel<IbrSubmission>();
  auto result =
      rt::test_support::block_on(system.executor(), run_ibr_session("", bus, std::move(receiver)));
  auto* failed = std::get_if<IbrTaskResult::Failed>(&result.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("invalid server domain: ")) << failed->message;
  EXPECT_TRUE(
      base::log::LogCapture::instance().contains("IBR: session failed: " + failed->message));
  EXPECT_FALSE(base::log::LogCapture::instance().contains("IBR: connecting to"));
  // The task closed its end: later submissions fail at the sender.
  EXPECT_FALSE(sender.send(IbrSubmission{}));
}

}  // namespace
}  // namespace tessarin_proto::registration
