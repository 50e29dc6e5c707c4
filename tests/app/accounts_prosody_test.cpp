// The command actor wired to the real session by the actor system, against Prosody: signing in,
// switching from alice to bob (the chat list announced empty in between, bob online after) and a
// switch to an account whose stored password the server refuses, answered with the session's
// LoginFailed text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "fixtures/prosody/suite.hpp"
#include "proto/data_dirs.hpp"
#include "proto/live_client.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/record_test_support.hpp"

namespace tessarin_test::app {
namespace {
namespace accounts_prosody_test {

using namespace std::chrono_literals;
using tessarin_core::controller::SimpleResponse;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;
namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;

constexpr std::string_view kPassword = "correct horse";
// Each wait outlasts the switch's own deadlines and a keepalive cycle of the server.
constexpr auto kPatience = 75s;

class AccountsProsodyTest : public ProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  void SetUp() override {
    ProsodySuite::SetUp();
    tessarin_session::actor::ServerOverrides server{
        .starttls = proto::reach(*server_, proto::ConnectionMethod::StartTls)};
    auto build = [](rt::Executor system, tessarin_session::actor::ServerOverrides server)
        -> rt::Task<tessarin_app::actor::Actors> {
      co_return tessarin_app::actor::Actors::create(std::move(system), std::move(server));
    };
    actors_.emplace(rt::test_support::block_on(system_.executor(),
                                               build(system_.executor(), std::move(server))));
    recorder_ = rt::start<EventRecorder>(system_.executor(), events_);
    auto subscribing = actors_->event_bus.send(events::SubscribeEvents<EventRecorder>{*recorder_});
    (void)rt::test_support::block_on(system_.executor(), std::move(subscribing));
  }
  void TearDown() override { actors_.reset(); }

  template <class M>
  auto command(M message) {
    auto sending = actors_->command.send(std::move(message));
    return rt::test_support::block_on(system_.executor(), std::move(sending), kPatience);
  }
  std::size_t count_online(const std::string& jid) const {
    std::size_t count = 0;
    for (const auto& change : events_->of<events::ConnectionChanged>()) {
      if (change.connected && change.jid == jid) ++count;
    }
    return count;
  }
  bool wait_online(const std::string& jid, std::size_t times = 1) const {
    return rt::test_support::eventually([&] { return count_online(jid) >= times; }, kPatience);
  }
  std::size_t empty_resets() const {
    std::size_t count = 0;
    for (const auto& reset : events_->of<events::ChatListReset>()) count += reset.chats.empty();
    return count;
  }

  rt::Arbiter system_{"xmpp-system"};
  std::optional<tessarin_app::actor::Actors> actors_;
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  std::optional<rt::Addr<EventRecorder>> recorder_;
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
  ASSERT_TRUE(rt::test_support::block_on(system_.executor(), std::move(storing)));
  auto switched = command(messages::SwitchAccountRequested{.jid = "carol@localhost"});
  ASSERT_TRUE(switched);
  EXPECT_FALSE(switched->success);
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return !events_->of<events::LoginFailed>().empty(); }));
  const auto failures = events_->of<events::LoginFailed>();
  EXPECT_EQ(switched->message, failures.back().message);
  EXPECT_THAT(switched->message, ::testing::StartsWith("authentication error"));
}

}  // namespace accounts_prosody_test
}  // namespace
}  // namespace tessarin_test::app
