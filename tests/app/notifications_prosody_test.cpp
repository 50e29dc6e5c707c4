// Desktop notifications of the whole actor system signed in to Prosody: independent clients
// (slixmpp) send bursts, the stand-in notification service on a private bus shows what the
// notifications actor posts, and reading a chat takes its card back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "actor_system.hpp"
#include "fixtures/dbus/fake_notifications.hpp"
#include "fixtures/dbus/private_bus.hpp"
#include "fixtures/process/process.hpp"
#include "fixtures/prosody/suite.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_test::app {
namespace {
namespace notifications_prosody_test {

using namespace std::chrono_literals;
using tessarin_core::controller::SimpleResponse;
namespace messages = tessarin_app::commands::messages;

constexpr std::string_view kPassword = "correct horse";
constexpr auto kPatience = 75s;

class NotificationsProsodyTest : public ProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  void SetUp() override {
    ProsodySuite::SetUp();
    if (HasFatalFailure()) return;
    auto bus = dbus::PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    bus_ = std::move(*bus);
    auto fake = dbus::FakeNotifications::start();
    ASSERT_TRUE(fake) << fake.error().to_string();
    fake_ = std::move(*fake);

    system_.emplace(*server_);
  }
  void TearDown() override { system_.reset(); }

  // Signs the contact in with slixmpp and sends `count` messages to alice back to back.
  void burst(const std::string& contact, int count) {
    const auto output = dir_.path() / (contact + ".out");
    auto sent = process::run(
        {"/usr/bin/python3", BURST_PEER, contact + "@" + std::string(server_->domain()),
         std::string(kPassword), std::string(server_->address()),
         std::to_string(server_->ports().c2s), server_->ca_file().native(),
         "alice@" + std::string(server_->domain()), std::to_string(count)},
        output, 60s);
    ASSERT_TRUE(sent) << sent.error().to_string() << process::read_text_file(output);
  }

  // The position of the card with this summary and body among the Notify calls.
  std::optional<std::size_t> card(std::string_view summary, std::string_view body) const {
    const auto calls = fake_->notify_calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].summary == summary && calls[i].body == body) return i;
    }
    return std::nullopt;
  }

  std::unique_ptr<dbus::PrivateBus> bus_;
  std::unique_ptr<dbus::FakeNotifications> fake_;
  tessarin_core::test_support::TempDir dir_;
  std::optional<ActorSystem> system_;
};

TEST_F(NotificationsProsodyTest, ABurstGivesOneCardPerChatUntilTheChatIsRead) {
  ASSERT_EQ(system_->command(messages::ConnectXmppProfileRequested{
                .jid = "alice@localhost", .password = std::string(kPassword)}),
            SimpleResponse::ok());
  ASSERT_TRUE(system_->wait_online("alice@localhost"));

  burst("bob", 3);
  burst("carol", 2);
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        return card("bob@localhost", "3 new messages") && card("carol@localhost", "2 new messages");
      },
      kPatience));
  // One card per chat, whether the two bursts were flushed together or apart.
  EXPECT_EQ(fake_->notify_calls().size(), 2u);
  // Each card is a new notification: the service numbers them from 1 in order.
  const auto bob_card = static_cast<std::uint32_t>(*card("bob@localhost", "3 new messages") + 1);

  // alice reads bob's chat up to his last message.
  auto bob = tessarin_core::models::ChatId::from_str("bob@localhost").value();
  ASSERT_EQ(system_->session(tessarin_session::actor::messages::MarkDisplayed{
                .chat = bob, .account = "alice@localhost", .message_id = "bob-3"}),
            SimpleResponse::ok());
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return !fake_->close_calls().empty(); }, kPatience));
  EXPECT_EQ(fake_->close_calls().front(), bob_card);
  EXPECT_TRUE(
      std::ranges::all_of(fake_->close_calls(), [&](std::uint32_t id) { return id == bob_card; }));
}

}  // namespace notifications_prosody_test
}  // namespace
}  // namespace tessarin_test::app
