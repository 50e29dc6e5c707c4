/*
 * Checks the link to the chat state actor from both ends: the query without an address, and the
 * clearing that a logout sends through an address handed over earlier. The second test runs a real
 * chat state actor on the harness worker and reads its account field afterwards.
 */
#include "tessarin_app/commands/chat_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rt/test_support.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/commands/test_support.hpp"

namespace {
namespace chat_state_test {

namespace messages = tessarin_app::commands::messages;
namespace chat_messages = tessarin_app::chat::state::messages;
using tessarin_app::chat::state::ChatStateActor;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_core::models::ChatId;
using tessarin_core::models::ChatInfoPayload;

TEST(CommandChatState, WithoutTheAddressChatInfoIsTheUnavailableReply) {
  rt::Arbiter loop("chat-state-link");
  const ChatId chat = ChatId::from_str("bob@x").value();
  const auto info = rt::test_support::block_on(
      loop.executor(), tessarin_app::commands::chat_state::cached_chat_info(std::nullopt, chat));
  EXPECT_EQ(info, ChatInfoPayload::missing(chat, "chat-state actor unavailable"));
}

TEST(CommandChatState, ALogoutClearsTheChatStateThroughTheAddressItWasGiven) {
  CommandHarness harness;
  auto actor = std::make_unique<ChatStateActor>();
  // Starts non-empty, so an empty account at the end can come from the clearing.
  actor->account = "leaving@x";
  // The raw pointer is taken before ownership moves into rt::start; it is needed later to look
  // inside the actor.
  ChatStateActor* chat_state = actor.get();
  auto address = rt::start(harness.worker(), std::move(actor));
  harness.post(messages::SetChatStateActor{address});
  EXPECT_TRUE(harness.send(messages::LogoutRequested{}).value().success);
  // The clearing was posted before the answer; a request behind it sees it handled.
  auto asking = address.send(chat_messages::GetSettings{});
  (void)rt::test_support::block_on(harness.worker(), std::move(asking));
  // The field is read on the worker, the actor's own executor, not from the test thread.
  EXPECT_EQ(rt::test_support::run_on(harness.worker(), chat_state,
                                     [](ChatStateActor& a) { return a.account; }),
            "");
}

}  // namespace chat_state_test
}  // namespace
