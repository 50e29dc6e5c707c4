// The command actor wired to the real session by the actor system, against Prosody: signing in,
// switching from alice to bob (the chat list announced empty in between, bob online after) and a
// switch to an account whose stored password the server refuses, answered with the session's
// LoginFailed text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "actor_system.hpp"
#include "fixtures/prosody/suite.hpp"
#include "proto/data_dirs.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::app {
namespace {
namespace accounts_prosody_test {

using namespace std::chrono_literals;
using tessarin_core::controller::SimpleResponse;
namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;

constexpr std::string_view kPassword = "correct horse";

class AccountsProsodyTest : public ProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  void SetUp() override {
    ProsodySuite::SetUp();
    if (HasFatalFailure()) return;
    system_.emplace(*server_);
  }
  void TearDown() override { system_.reset(); }

  template <class M>
  auto command(M message) {
    return system_->command(std::move(message));
  }
  bool wait_online(const std::string& jid, std::size_t times = 1) const {
    return system_->wait_online(jid, times);
  }
  std::size_t empty_resets() const {
    std::size_t count = 0;
    for (const auto& reset : system_->events().of<events::ChatListReset>()) {
      count += reset.chats.empty();
    }
    return count;
  }

  std::optional<ActorSystem> system_;
};

TEST_F(AccountsProsodyTest, SignsInSwitchesAccountsAndAnswersALoginFailure) {
  // bob signs in once, so that his credentials are stored for the switch.
  ASSERT_EQ(command(messages::ConnectXmppProfileRequested{.jid = "bob@localhost",
                                                          .password = std::string(kPassword)}),
            SimpleResponse::ok());
  ASSERT_TRUE(wait_online("bob@localhost"));
  ASSERT_EQ(command(messages::ConnectXmppProfileRequested{.jid = "alice@localhost",
                                                          .password = std::string(kPassword)}),
            SimpleResponse::ok());
  ASSERT_TRUE(wait_online("alice@localhost"));

  const std::size_t resets = empty_resets();
  EXPECT_EQ(command(messages::SwitchAccountRequested{.jid = "bob@localhost"}),
            SimpleResponse::ok());
  // The switch's waiter hears of bob's connect before the subscribers do.
  EXPECT_TRUE(wait_online("bob@localhost", 2));
  EXPECT_TRUE(rt::test_support::eventually([&] { return empty_resets() > resets; }));

  // carol's stored password is not hers: the switch answers what the session reported.
  auto storing =
      tessarin_data::db::account::save_credentials(proto::database(), "carol@localhost", "wrong");
  ASSERT_TRUE(rt::test_support::block_on(system_->executor(), std::move(storing)));
  auto switched = command(messages::SwitchAccountRequested{.jid = "carol@localhost"});
  ASSERT_TRUE(switched);
  EXPECT_FALSE(switched->success);
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !system_->events().of<events::LoginFailed>().empty(); }));
  const auto failures = system_->events().of<events::LoginFailed>();
  EXPECT_EQ(switched->message, failures.back().message);
  EXPECT_THAT(switched->message, ::testing::StartsWith("authentication error"));
}

}  // namespace accounts_prosody_test
}  // namespace
}  // namespace tessarin_test::app
