/*
 * Checks the block list against a scripted session: which entries survive, and that a refusal, a
 * missing session and a cancelled request all give an empty list.
 */
#include "tessarin_app/commands/blocking.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tessarin_app/commands/session_commands_test_support.hpp"

namespace {
namespace blocking_test {

namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_app::commands::test_support::ContactsHarness;
using tessarin_core::controller::SimpleResponse;

TEST(BlockingCommands, TheListKeepsTheBareJidsThatParseInTheSessionsOrder) {
  ContactsHarness harness({.block_list = {"spam@x", "", "bot@x/res", "troll@y"}});
  EXPECT_EQ(harness.send(messages::RequestBlockList{}).value(),
            (std::vector<xmpp::BareJid>{xmpp::BareJid::parse("spam@x").value(),
                                        xmpp::BareJid::parse("troll@y").value()}));
  // The scripted refusal now takes the place of the list, and the entries from before must not
  // show up again.
  harness.script().answer("GetBlockList", SimpleResponse::failure("not connected"));
  EXPECT_TRUE(harness.send(messages::RequestBlockList{}).value().empty());
}

TEST(BlockingCommands, TheListIsEmptyWithoutASessionOrWhenCancelled) {
  {
    CommandHarness harness;
    EXPECT_TRUE(harness.send(messages::RequestBlockList{}).value().empty());
  }
  ContactsHarness harness({.block_list = {"spam@x"}});
  // Keeps the session from answering, so that the request is still open when it is cancelled.
  rt::Notify release;
  harness.script().hold("GetBlockList", release);
  // The send blocks until it is answered, so it runs on a thread of its own.
  auto answer =
      std::async(std::launch::async, [&] { return harness.send(messages::RequestBlockList{}); });
  // Cancelling before the request has arrived would test a different case.
  ASSERT_TRUE(harness.received_at_least(1));
  harness.cancel_requests();
  // The answer must come while the session is still held, from the cancellation alone.
  EXPECT_TRUE(answer.get().value().empty());
  release.notify_one();
}

}  // namespace blocking_test
}  // namespace
