// Sends through the whole session against a scripted server that announces a stanza size
// limit: a message the limit refuses fails at once instead of being tried again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted_session.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"

namespace tessarin_test::session {
namespace {
namespace send_fake_server_test {

using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_session::actor::XmppActor;
using tessarin_session::actor::send_scheduler::MessageSendActor;
using tessarin_session::actor::send_scheduler::SendActorLink;

constexpr std::string_view kAccount = "juliet@limits.test";
// Handed to the login as the post-login features. The 2000-byte body below exceeds these 1000
// bytes on its own, before any stanza markup is counted.
constexpr std::string_view kLimits =
    "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>1000</max-bytes></limits>";

TEST(SendFakeServer, AMessageLargerThanTheServersLimitFailsAtOnce) {
  ConnectableScope connectable;
  // The domain has to match the one in kAccount. Direct TLS is needed because scripted_reach fills
  // in only the direct_tls override.
  auto started = FakeServer::start("limits.test", FakeServer::Tls::Direct);
  ASSERT_TRUE(started) << started.error().to_string();
  // Refers into `started`, which is declared before the session and so is destroyed after it.
  FakeServer& server = *started;
  SessionHarness session(scripted_reach(server));
  // The two are linked both ways: the send actor gets the session's address for requeued sends,
  // and the session gets the actor's link before it signs in.
  auto sends = rt::start<MessageSendActor>(
      session.executor(), rt::Recipient<messages::RequeuePendingSend>(session.address()),
      session.bus());
  ASSERT_TRUE(session.send(messages::SetSendActor{SendActorLink::of(sends)}));
  ASSERT_TRUE(log_in_scripted(session, server, kAccount, kLimits));

  const std::string body(2000, 'x');
  // The row must exist before the command is sent: uid 'long' is the command's local_id, and the
  // status is read back from this row. The body can be quoted straight into the SQL because it
  // holds only the letter x.
  exec_sql(fmt::format(
      "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('{0}',"
      " 'romeo@limits.test', 'plaintext'); INSERT INTO messages (account, uid, chat_id,"
      " is_outgoing, send_status, read_receipt, msg_type, body, ts) VALUES ('{0}', 'long',"
      " 'romeo@limits.test', 1, 'Queued', 'None', 'Text', '{1}', 10)",
      kAccount, body));
  ASSERT_TRUE(session.send(messages::SendMessage{
      SendMessageCommand{.chat_id = ChatId::from_str("romeo@limits.test").value(),
                         .local_id = LocalMessageId::from_string("long").value(),
                         .account = std::string(kAccount),
                         .content = {OutgoingMessageContent::Text{.text = body}}}}));

  // The failure arrives on the bus after send has returned, hence the wait.
  ASSERT_TRUE(session.wait_for_events([](const auto& events) {
    return !events.template of<tessarin_proto::events::MessageSendFailed>().empty();
  }));
  const auto failed = session.events().of<tessarin_proto::events::MessageSendFailed>();
  // Stops the test here unless there is exactly one failure, so failed[0] is valid below.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].chat_id, "romeo@limits.test");
  EXPECT_EQ(failed[0].restore_text, body);
  // SQLite joins status and counter into one text: Failed, with zero attempts counted.
  EXPECT_EQ(proto::query_text("SELECT send_status || '/' || send_attempts FROM messages WHERE"
                              " account = 'juliet@limits.test' AND uid = 'long'"),
            "Failed/0");
  // Nothing waits to try it again.
  EXPECT_TRUE(
      session.on_actor([](XmppActor& actor) { return actor.send_queues.pending_sends.empty(); }));
}

}  // namespace send_fake_server_test
}  // namespace
}  // namespace tessarin_test::session
