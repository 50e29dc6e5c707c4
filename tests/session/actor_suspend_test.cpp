// Suspend and resume of the session actor against Prosody, with the stand-in push helper
// program holding the stream in between and an independent peer (slixmpp) writing all along:
// the suspension detaches the stream for the helper, forgets the intent to connect and puts
// the sends interrupted mid-encryption back in the queue; the resumption takes the stream back
// by resumption and the takeover feeds what the helper kept to the route. Every message
// reaches the route exactly once.

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "fixtures/push_helper/push_helper.hpp"
#include "tessarin_core/paths.hpp"

namespace tessarin_test::session {
namespace {
namespace actor_suspend_test {

using proto::query_text;
using State = tessarin_core::connection::ConnectionState;

constexpr std::string_view kFrank = "frank@localhost";

class ActorSuspendTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"erin", "frank"}, kPassword); }

  std::int64_t stashed_rows() {
    return std::stoll(
        query_text(
            fmt::format("SELECT count(*) FROM push_raw_stanzas WHERE account = '{}'", kFrank))
            .value_or("0"));
  }
};

TEST_F(ActorSuspendTest, TheHelperHoldsTheStreamAndEveryMessageArrivesOnce) {
  SlixPeer erin = peer("erin");
  SessionHarness session(reach());
  ASSERT_TRUE(log_in(session, "frank"));
  erin.send_chat(std::string(kFrank), numbered("s", 1, 5));
  ASSERT_TRUE(rt::test_support::eventually([&] { return session.route().bodies().size() == 5; },
                                           kPatience));

  // A send was being encrypted when the application went to the background.
  exec_sql(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, msg_type, body, ts) "
      "VALUES ('{0}', 'busy', 'erin@localhost', 1, 'Processing', 'Text', 'x', 1), ('{0}-other', "
      "'busy', 'erin@localhost', 1, 'Processing', 'Text', 'x', 1)",
      kFrank));
  ASSERT_TRUE(std::filesystem::exists(tessarin_core::paths::connect_intent_path()));

  erin.send_chat(std::string(kFrank), numbered("s", 6, 5));
  ASSERT_TRUE(session.send(messages::SuspendDisconnect{}));
  EXPECT_EQ(session.state(), State{State::Suspended{false}});
  // The owner task detached before the suspension was answered.
  EXPECT_TRUE(query_text(fmt::format("SELECT previd FROM sm_state WHERE account = '{}'", kFrank)));
  EXPECT_FALSE(std::filesystem::exists(tessarin_core::paths::connect_intent_path()));
  EXPECT_EQ(query_text(fmt::format(
                "SELECT send_status FROM messages WHERE account = '{}' AND uid = 'busy'", kFrank)),
            "Queued");
  EXPECT_EQ(
      query_text(fmt::format(
          "SELECT send_status FROM messages WHERE account = '{}-other' AND uid = 'busy'", kFrank)),
      "Processing");

  auto helper = PushHelper::start(
      PushHelperOptions::for_server(*server_, std::string(kFrank), std::string(kPassword)),
      work_.path());
  ASSERT_TRUE(helper) << helper.error().to_string();
  ASSERT_TRUE(helper->wait_ready(kPatience)) << helper->log();
  erin.send_chat(std::string(kFrank), numbered("s", 11, 5));
  // Messages 6 to 15 are kept by either writer, or reached the route before the detach.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        return stashed_rows() + static_cast<std::int64_t>(session.route().bodies().size()) - 5 >=
               10;
      },
      kPatience))
      << helper->log();

  // Resumed: the session takes the stream back from the helper while the peer writes on.
  ASSERT_TRUE(session.send(messages::SuspendReconnect{}));
  erin.send_chat(std::string(kFrank), numbered("s", 16, 5));
  ASSERT_TRUE(wait_for_change(session, "up resumed frank@localhost")) << helper->log();
  ASSERT_TRUE(helper->wait_exit(kPatience)) << helper->log();
  EXPECT_TRUE(routed_each_once(session, numbered("s", 1, 20)));
  // The stash and the stream are two doors, each handing on one stanza at a time.
  EXPECT_LE(session.route().most_at_once(), 2u);
  // The stash is marked handled once its last injected stanza was routed.
  EXPECT_TRUE(rt::test_support::eventually([] {
    return !query_text(fmt::format(
        "SELECT uid FROM push_raw_stanzas WHERE account = '{}' AND is_processed = 0", kFrank));
  }));
  erin.quit();
}

}  // namespace actor_suspend_test
}  // namespace
}  // namespace tessarin_test::session
