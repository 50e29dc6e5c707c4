/*
 * Drives the wiring handlers through a running command actor and checks what can be seen from
 * outside: the events recorded from the bus, the actor's address and its push map.
 */
#include "tessarin_app/commands/wiring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessarin_app/commands/test_support.hpp"

namespace {
namespace wiring_test {

using tessarin_app::commands::CommandActor;
using tessarin_app::commands::test_support::CommandHarness;
namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;

TEST(CommandWiring, RelaysEventsUntilShutdownBegins) {
  CommandHarness harness;
  ASSERT_TRUE(harness.send(
      messages::PublishEvent::from(events::Migration{.in_progress = true, .message = "a"})));
  ASSERT_TRUE(harness.send(messages::PrepareForShutdown{}));
  // The send itself still succeeds: an event dropped after shutdown began is no error for its
  // sender, so only the recorded events can show the drop.
  ASSERT_TRUE(harness.send(messages::PublishEvent::from(events::Migration{.message = "b"})));
  // A marker published straight to the bus after both: once it is recorded, a relayed "b"
  // would have been too.
  harness.bus().do_send(events::PublishEvent::from(events::ResumedFromSuspend{}));
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::ResumedFromSuspend>().empty(); }));
  std::vector<std::string> relayed;
  for (const auto& m : harness.events().of<events::Migration>()) relayed.push_back(m.message);
  EXPECT_THAT(relayed, ::testing::ElementsAre("a"));
}

TEST(CommandWiring, ShutdownStopsTheActor) {
  CommandHarness harness;
  // The stop is observed by polling the address until it disconnects.
  harness.post(messages::Shutdown{});
  EXPECT_TRUE(rt::test_support::eventually([&] { return !harness.address().connected(); }));
}

TEST(CommandWiring, ClearPendingPushJidRemovesOnlyThatChat) {
  CommandHarness harness;
  harness.on_actor([](CommandActor& a) { a.push_received_jids = {{"a@x", 1}, {"b@x", 2}}; });
  // An unknown chat comes first: erasing it must succeed and leave both entries, so that the final
  // map shows the removal of "a@x" alone.
  ASSERT_TRUE(harness.send(messages::ClearPendingPushJid{.jid = "c@x"}));
  ASSERT_TRUE(harness.send(messages::ClearPendingPushJid{.jid = "a@x"}));
  EXPECT_EQ(harness.on_actor([](CommandActor& a) { return a.push_received_jids; }),
            (std::map<std::string, std::int64_t>{{"b@x", 2}}));
}

}  // namespace wiring_test
}  // namespace
