/*
 * Builds feedback through the chained builder and checks the action target, the time stamp and the
 * ids. Each test starts from builder(), which returns a fresh temporary as the rvalue-qualified
 * steps require.
 */
#include "tessarin_core/models/feedback.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/time.hpp"

namespace {

using namespace tessarin_core::models;
using namespace tessarin_core::enums;
using Target = ClientFeedbackActionTarget;

// Asks for a new unique id on every call, which the test for distinct ids relies on.
ClientFeedbackBuilder builder() {
  return ClientFeedbackBuilder{.feedback = {
                                   .chat_id = *ChatId::from_str("a@b"),
                                   .id = tessarin_core::time::unique_id("feedback"),
                                   .body = "Messages are now encrypted",
                                   .kind = ClientFeedbackKind::EncryptionChange,
                                   .severity = ClientFeedbackSeverity::Info,
                               }};
}

TEST(ClientFeedbackBuilder, BuildsWithTheLastActionTarget) {
  // Taken before building, so that the stamp can be bounded from both sides. The bounds include
  // equality because all the calls may fall within the same second.
  auto before = tessarin_core::time::now_unix();
  auto feedback = builder()
                      .with_action_target(Target{Target::Kind::Group, "room@conf"})
                      .with_action_target(Target{Target::Kind::DirectContact, "a@b"})
                      .build();
  // The second target replaces the first; they are not collected.
  EXPECT_EQ(feedback.action_target, (Target{Target::Kind::DirectContact, "a@b"}));
  EXPECT_EQ(feedback.kind, ClientFeedbackKind::EncryptionChange);
  EXPECT_EQ(feedback.severity, ClientFeedbackSeverity::Info);
  EXPECT_EQ(feedback.body, "Messages are now encrypted");
  EXPECT_GE(feedback.timestamp, before);
  EXPECT_LE(feedback.timestamp, tessarin_core::time::now_unix());
}

TEST(ClientFeedbackBuilder, WithoutTargetAndDistinctIds) {
  auto a = builder().build();
  auto b = builder().build();
  EXPECT_FALSE(a.action_target.has_value());
  EXPECT_NE(a.id, b.id);
}

}  // namespace
