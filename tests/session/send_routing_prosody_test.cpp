// Outgoing messages through the whole session against Prosody, with independent peers
// (slixmpp): every send from SendMessage through the per-chat send actor and the owner task to
// the peer, once and in order per chat, and confirmed by the server's acknowledgements.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"

namespace tessarin_test::session {
namespace {
namespace send_routing_prosody_test {

using proto::query_text;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_session::actor::send_scheduler::MessageSendActor;
using tessarin_session::actor::send_scheduler::SendActorLink;

constexpr std::string_view kAlice = "alice@localhost";

class SendRoutingProsodyTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  // A session with its per-chat send actor, as the process wires them.
  void wire(SessionHarness& session) {
    auto sends = rt::start<MessageSendActor>(
        session.executor(), rt::Recipient<messages::RequeuePendingSend>(session.address()),
        session.bus());
    ASSERT_TRUE(session.send(messages::SetSendActor{SendActorLink::of(sends)}));
  }

  // A Queued row as the command layer stores it, and its command.
  SendMessageCommand queued(const std::string& to, const std::string& uid, std::int64_t ts) {
    exec_sql(fmt::format(
        "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('{}', '{}',"
        " 'plaintext'); INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status,"
        " read_receipt, msg_type, body, ts) VALUES ('{}', '{}', '{}', 1, 'Queued', 'None',"
        " 'Text', '{}', {})",
        kAlice, to, kAlice, uid, to, uid, ts));
    return SendMessageCommand{.chat_id = ChatId::from_str(to).value(),
                              .local_id = LocalMessageId::from_string(uid).value(),
                              .account = std::string(kAlice),
                              .content = {OutgoingMessageContent::Text{.text = uid}},
                              .timestamp = ts};
  }

  static std::vector<std::string> bodies_from(const SlixPeer& peer, std::string_view from) {
    std::vector<std::string> out;
    for (const auto& e : peer.events()) {
      if (e["event"] != "message" || e["type"] != "chat") continue;
      if (!std::string(e["from"]).starts_with(std::string(from) + "/")) continue;
      out.push_back(e["body"]);
    }
    return out;
  }

  static std::string rows(std::string_view like) {
    return query_text(
               fmt::format(
                   "SELECT group_concat(send_status || '/' || read_receipt, ',') FROM (SELECT "
                   "send_status,"
                   " read_receipt FROM messages WHERE account = 'alice@localhost' AND uid LIKE '{}'"
                   " ORDER BY ts)",
                   like))
        .value_or("");
  }
};

TEST_F(SendRoutingProsodyTest, FortyInterleavedSendsAndAPastRunsRowsReachEachPeerOnceInOrder) {
  SlixPeer bob = peer("bob");
  SlixPeer carol = peer("carol");
  // Left Queued by an earlier run of the application.
  queued("bob@localhost", "past-b", 10);
  queued("carol@localhost", "past-c", 10);

  SessionHarness session(reach());
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));
  // The sweep finds what the earlier run left behind.
  ASSERT_TRUE(session.send(messages::RetrySends{}));
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return !bodies_from(bob, kAlice).empty(); }));
  ASSERT_TRUE(carol.wait_for([&](const auto&) { return !bodies_from(carol, kAlice).empty(); }));

  std::vector<std::string> to_bob{"past-b"}, to_carol{"past-c"};
  for (int i = 1; i <= 20; ++i) {
    auto b = queued("bob@localhost", fmt::format("b{:02}", i), 100 + i);
    auto c = queued("carol@localhost", fmt::format("c{:02}", i), 100 + i);
    to_bob.push_back(b.local_id.str());
    to_carol.push_back(c.local_id.str());
    session.post(messages::SendMessage{std::move(b)});
    session.post(messages::SendMessage{std::move(c)});
  }
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return bodies_from(bob, kAlice).size() >= 21; }));
  ASSERT_TRUE(carol.wait_for([&](const auto&) { return bodies_from(carol, kAlice).size() >= 21; }));
  EXPECT_EQ(bodies_from(bob, kAlice), to_bob);
  EXPECT_EQ(bodies_from(carol, kAlice), to_carol);
  // The server's acknowledgements confirm every one of them.
  std::string all_sent;
  for (int i = 0; i < 21; ++i) all_sent += (i ? "," : "") + std::string("None/Sent");
  EXPECT_TRUE(rt::test_support::eventually(
      [&] { return rows("%b%") == all_sent && rows("%c%") == all_sent; }, kPatience))
      << rows("%b%") << "\n"
      << rows("%c%");
  bob.quit();
  carol.quit();
}

}  // namespace send_routing_prosody_test
}  // namespace
}  // namespace tessarin_test::session
