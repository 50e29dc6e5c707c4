// The one-shot requests of the session against Prosody, with independent peers (slixmpp):
// corrections, retractions, reactions, chat states, attention and displayed markers reach the
// peer naming the right messages, the read position lands in the account's own node, nothing
// asked while offline goes out later, and a room whose server speaks only an older moderation
// protocol is told apart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "slix_stanzas.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "xmpp/element.hpp"

namespace tessarin_test::session {
namespace {
namespace chat_actions_prosody_test {

using proto::query_text;
using tessarin_core::controller::SimpleResponse;
using tessarin_core::models::ChatId;
using tessarin_session::actor::InboundPipeline;
using tessarin_session::actor::test_support::RecordThen;
using xmpp::xep::chat_states::ChatState;
namespace events = tessarin_proto::events;

// The bare JIDs serve both as the addresses in requests and as the account and chat keys in SQL,
// so they must match what `log_in` builds, "alice" + "@localhost".
constexpr std::string_view kAlice = "alice@localhost";
constexpr std::string_view kBob = "bob@localhost";
constexpr std::string_view kPubsubNs = "http://jabber.org/protocol/pubsub";

// Each test gets a new session, while the server and its accounts are started once for the whole
// suite and carry over from test to test. The two room tests therefore use different room names,
// "lobby" and "forum".
class ChatActionsProsodyTest : public SessionProsodySuite {
 protected:
  // Carol is the one who makes the rooms, so that alice meets them as somebody else's.
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  // The read position stored for `chat` in the account's own node, read by another client of
  // the account: "<stanza id> by <by>".
  std::string read_position(const std::string& chat) {
    // The reader signs in as alice because the node belongs to her account. It is a client of its
    // own, so what it sees came from the server and not from the state of the session under test.
    SlixPeer desk = peer("alice");
    desk.ask(
        "<iq xmlns='jabber:client' type='get' id='read-mds' to='alice@localhost'><pubsub"
        " xmlns='http://jabber.org/protocol/pubsub'><items node='urn:xmpp:mds:displayed:0'/>"
        "</pubsub></iq>");
    // The result of the wait is dropped on purpose: after a timeout the answer is still empty, and
    // the text returned below then differs from what the caller expects.
    std::string answer;
    (void)desk.wait_for([&](const auto& events) {
      for (const auto& e : events) {
        if (e["event"] == "iq") answer = e["xml"];
      }
      return !answer.empty();
    });
    // Signing out before the parsing covers all the early returns below. The answer is already
    // copied into a string, so nothing needs the client any more.
    desk.quit();
    auto parsed = xmpp::Element::parse(answer);
    // Failures come back as text together with the server's answer, so the caller's comparison
    // fails and prints what was really received.
    if (!parsed) return "unreadable: " + answer;
    const xmpp::Element* pubsub = parsed->child("pubsub", kPubsubNs);
    // A missing `pubsub` also leaves `items` null, so the one check below covers both levels.
    const xmpp::Element* items = pubsub ? pubsub->child("items", kPubsubNs) : nullptr;
    if (!items) return "no items: " + answer;
    for (const auto& item : items->children("item", kPubsubNs)) {
      // The node holds its items by chat, with the chat's JID as the item id. For bob the item
      // "bob@localhost" gives "<archive id> by alice@localhost".
      if (item.attr("id") != chat) continue;
      const xmpp::Element* displayed = item.child("displayed", "urn:xmpp:mds:displayed:0");
      const xmpp::Element* id =
          displayed ? displayed->child("stanza-id", "urn:xmpp:sid:0") : nullptr;
      return attr_of(id, "id") + " by " + attr_of(id, "by");
    }
    return "no item for " + chat + ": " + answer;
  }

  // The real inbound pipeline sits behind the recorder, so incoming messages also end up as
  // database rows the tests can query. The base class's members are built first, so the network
  // already counts as unmetered when the session is made. It starts signed out, which the offline
  // requests of the first test rely on.
  SessionHarness session_{reach(), RecordThen{std::make_shared<InboundPipeline>()}};
};

// `select` is pasted in as an SQL expression, so a caller can join several columns into one text
// to compare. "Own" refers to the account and not the writer: bob's message "bob-1" is looked up
// with it too.
std::string own_row(const std::string& select, const std::string& uid) {
  return "SELECT " + select + " FROM messages WHERE account = 'alice@localhost' AND uid = '" + uid +
         "'";
}

// Each message the peer got from alice that carries the child `name` of `ns`.
std::vector<xmpp::Element> carrying(const SlixPeer& peer, std::string_view name,
                                    std::string_view ns) {
  // The sender is fixed to alice's account here. The room test passes a sender itself, since a
  // room relays her messages under her occupant address.
  return session::carrying(peer, name, ns, kAlice);
}

TEST_F(ChatActionsProsodyTest, EachRequestReachesThePeerNamingTheRightMessage) {
  const ChatId bob_chat = ChatId::from_str(kBob).value();
  std::vector<std::uint8_t> key(33, 0x07);
  key[0] = 0x05;
  // The same claim is sent once offline and once signed in, so the two different failures come
  // from the state of the session and not from the claim.
  const tessarin_proto::trust_message::KeyOwnerClaim bob_key{.subject = std::string(kBob),
                                                             .identity_key = key};
  // Asked before there is a session: refused at once, and nothing of them goes out later.
  const SimpleResponse offline = SimpleResponse::failure("not connected");
  // The ids start with "offline-" so that the search through bob's messages at the end can
  // recognise them in whatever element they might arrive.
  EXPECT_EQ(session_.send(messages::EditTextMessage{bob_chat, "offline-edit", "x"}), offline);
  EXPECT_EQ(session_.send(messages::RetractMessage{bob_chat, "offline-retract"}), offline);
  // Paused is asked for only here. Seeing it at bob's side would therefore prove that an offline
  // request was kept and sent later.
  EXPECT_EQ(session_.send(messages::SetChatState{std::string(kBob), false, ChatState::Paused}),
            offline);
  EXPECT_EQ(session_.send(messages::SendAttention{std::string(kBob)}), offline);
  EXPECT_EQ(session_.send(messages::SendTrustMessage{std::string(kBob), {bob_key}}), offline);

  // Bob must be online before the requests go out, because the server does not keep messages for
  // an absent client.
  SlixPeer bob = peer("bob", {{"bodiless", true}});
  ASSERT_TRUE(log_in(session_, "alice"));
  // The plaintext mode lets bob read the stanzas as they are. The correction and the retraction
  // each get a row of their own, so that one result cannot hide the other.
  exec_sql(fmt::format(
      "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('{0}', '{1}',"
      " 'plaintext'); INSERT INTO messages (account, uid, chat_id, sender, is_outgoing,"
      " send_status, read_receipt, msg_type, body, ts) VALUES ('{0}', 'own-1', '{1}', '{0}', 1,"
      " 'None', 'Sent', 'Text', 'teh text', 10), ('{0}', 'own-2', '{1}', '{0}', 1, 'None',"
      " 'Sent', 'Text', 'oops', 11)",
      kAlice, kBob));
  // A message of the peer, stored by the session with the server's archive id.
  bob.send_raw(
      {"<message to='alice@localhost' type='chat' id='bob-1'><body>hello</body>"
       "</message>"});
  // The comparison gives "1" only once the row exists with a non-empty id; a missing row or a NULL
  // id gives something else and the wait goes on. The requests below refer to this message, so it
  // has to be stored first.
  ASSERT_TRUE(becomes(own_row("stanza_id <> ''", "bob-1"), "1"));
  const std::string archive_id = query_text(own_row("stanza_id", "bob-1")).value_or("");

  EXPECT_EQ(session_.send(messages::EditTextMessage{bob_chat, "own-1", "the text"}),
            SimpleResponse::ok());
  EXPECT_EQ(session_.send(messages::RetractMessage{bob_chat, "own-2"}), SimpleResponse::ok());
  EXPECT_EQ(session_.send(messages::SendReaction{bob_chat, "bob-1", {"👍"}}), SimpleResponse::ok());
  EXPECT_EQ(session_.send(messages::SetChatState{std::string(kBob), false, ChatState::Composing}),
            SimpleResponse::ok());
  EXPECT_EQ(session_.send(messages::SendAttention{std::string(kBob)}), SimpleResponse::ok());
  EXPECT_EQ(session_.send(messages::MarkDisplayed{bob_chat, std::string(kAlice), "bob-1"}),
            SimpleResponse::ok());
  // The account has no OMEMO identity of its own yet: the decision cannot be sealed, and it
  // never goes out in the clear.
  EXPECT_EQ(session_.send(messages::SendTrustMessage{std::string(kBob), {bob_key}}),
            SimpleResponse::failure("encrypt failed"));
  // Addressed to no JID: nothing can be built, so nothing goes out.
  EXPECT_EQ(session_.send(messages::SetChatState{"not a jid", false, ChatState::Composing}),
            SimpleResponse::failure("invalid chat"));
  EXPECT_EQ(session_.send(messages::SendAttention{"not a jid"}),
            SimpleResponse::failure("invalid attention target"));

  // The six kinds may arrive in any order, so the wait asks for all of them at once. Only then do
  // the exact counts and the checks for absence below mean anything.
  ASSERT_TRUE(bob.wait_for([&](const auto&) {
    return !carrying(bob, "displayed", "urn:xmpp:chat-markers:0").empty() &&
           !carrying(bob, "attention", "urn:xmpp:attention:0").empty() &&
           !carrying(bob, "composing", "http://jabber.org/protocol/chatstates").empty() &&
           !carrying(bob, "reactions", "urn:xmpp:reactions:0").empty() &&
           !carrying(bob, "retract", "urn:xmpp:message-retract:1").empty() &&
           !carrying(bob, "replace", "urn:xmpp:message-correct:0").empty();
  }));
  const auto corrections = carrying(bob, "replace", "urn:xmpp:message-correct:0");
  // The count must be asserted before the element is indexed. Exactly one also shows that the
  // offline correction did not follow.
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(attr_of(corrections[0].child("replace", "urn:xmpp:message-correct:0"), "id"), "own-1");
  // The body carries no namespace of its own and inherits the stanza's, so it is looked up under
  // that one.
  EXPECT_EQ(corrections[0].child_text("body", corrections[0].ns()), "the text");
  const auto retractions = carrying(bob, "retract", "urn:xmpp:message-retract:1");
  ASSERT_EQ(retractions.size(), 1u);
  EXPECT_EQ(attr_of(retractions[0].child("retract", "urn:xmpp:message-retract:1"), "id"), "own-2");
  const auto reactions = carrying(bob, "reactions", "urn:xmpp:reactions:0");
  ASSERT_EQ(reactions.size(), 1u);
  const xmpp::Element* reaction_set = reactions[0].child("reactions", "urn:xmpp:reactions:0");
  EXPECT_EQ(attr_of(reaction_set, "id"), "bob-1");
  EXPECT_EQ(reaction_set->child_text("reaction", "urn:xmpp:reactions:0"), "👍");
  const auto states = carrying(bob, "composing", "http://jabber.org/protocol/chatstates");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(attr_of(&states[0], "type"), "chat");
  const auto attention = carrying(bob, "attention", "urn:xmpp:attention:0");
  // Attention was asked for three times: offline, for bob, and for "not a jid". Only the second
  // may arrive.
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attr_of(&attention[0], "type"), "headline");
  // The session makes up this id itself, so only its prefix can be checked.
  EXPECT_THAT(attr_of(&attention[0], "id"), ::testing::StartsWith("attn-"));
  const auto markers = carrying(bob, "displayed", "urn:xmpp:chat-markers:0");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(attr_of(markers[0].child("displayed", "urn:xmpp:chat-markers:0"), "id"), "bob-1");
  EXPECT_TRUE(carrying(bob, "trust-message", "urn:xmpp:tm:1").empty());
  // Nothing asked while offline was kept for this stream: the paused state never came.
  EXPECT_TRUE(carrying(bob, "paused", "http://jabber.org/protocol/chatstates").empty());
  for (const auto& message : from_sender(bob, kAlice)) {
    EXPECT_EQ(message.to_string().find("offline-"), std::string::npos) << message.to_string();
  }

  // The stored rows follow what went out.
  EXPECT_EQ(query_text(own_row("body || '/' || edited", "own-1")), "the text/1");
  // The retracted row stays but loses its text, giving "1/". In SQL, joining with NULL gives NULL,
  // so this also shows that the body is an empty text and not NULL.
  EXPECT_EQ(query_text(own_row("retracted || '/' || body", "own-2")), "1/");

  // The read position, read back from the account's own node by another of its clients.
  EXPECT_EQ(read_position(std::string(kBob)), archive_id + " by " + std::string(kAlice));
  bob.quit();
}

TEST_F(ChatActionsProsodyTest, InARoomTheRequestsNameTheRoomsOwnIds) {
  SlixPeer carol = peer("carol", {{"bodiless", true}});
  const std::string room = "lobby@" + std::string(server_->muc_domain());
  const ChatId room_chat = ChatId::from_str(room).value();
  ASSERT_TRUE(log_in(session_, "alice"));
  // Both sides must be online by now: carol makes the room, and the session enters it on its live
  // stream as "alice".
  share_room(session_, carol, room, kAlice, true);
  exec_sql(fmt::format(
      "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('{}', '{}',"
      " 'plaintext')",
      kAlice, room));
  carol.send_raw(
      {"<message to='" + room + "' type='groupchat' id='carol-1'><body>hi all</body></message>"});
  const std::string row = fmt::format(
      "SELECT stanza_id FROM messages WHERE account = '{}' AND chat_id = '{}' AND body = 'hi all'",
      kAlice, room);
  // The message is found by its text. The count is "0" until the row has the room's id, and "1"
  // also shows that it was stored just once.
  ASSERT_TRUE(becomes("SELECT count(*) FROM (" + row + ") WHERE stanza_id <> ''", "1"));
  const std::string room_id = query_text(row).value_or("");

  EXPECT_EQ(session_.send(messages::SetChatState{room, true, ChatState::Composing}),
            SimpleResponse::ok());
  // Gone is never told to a room.
  EXPECT_EQ(session_.send(messages::SetChatState{room, true, ChatState::Gone}),
            SimpleResponse::ok());
  EXPECT_EQ(session_.send(messages::SendReaction{room_chat, room_id, {"🎉"}, true}),
            SimpleResponse::ok());
  EXPECT_EQ(session_.send(messages::MarkDisplayed{room_chat, std::string(kAlice), room_id}),
            SimpleResponse::ok());

  // The nick is the one `share_room` entered with, so carol sees the session as "lobby@<room
  // domain>/alice".
  const std::string occupant = room + "/alice";
  ASSERT_TRUE(carol.wait_for([&](const auto&) {
    return !carrying(carol, "displayed", "urn:xmpp:chat-markers:0", occupant).empty() &&
           !carrying(carol, "reactions", "urn:xmpp:reactions:0", occupant).empty() &&
           !carrying(carol, "composing", "http://jabber.org/protocol/chatstates", occupant).empty();
  }));
  const auto markers = carrying(carol, "displayed", "urn:xmpp:chat-markers:0", occupant);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(attr_of(&markers[0], "type"), "groupchat");
  // The marker must carry the id the room assigned, not the "carol-1" that carol put on her
  // message.
  EXPECT_EQ(attr_of(markers[0].child("displayed", "urn:xmpp:chat-markers:0"), "id"), room_id);
  const auto reactions = carrying(carol, "reactions", "urn:xmpp:reactions:0", occupant);
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(attr_of(reactions[0].child("reactions", "urn:xmpp:reactions:0"), "id"), room_id);
  EXPECT_EQ(carrying(carol, "composing", "http://jabber.org/protocol/chatstates", occupant).size(),
            1u);
  // Gone was asked for before the reaction and the marker, and both have arrived by now, so its
  // absence is not just a look taken too early.
  EXPECT_TRUE(carrying(carol, "gone", "http://jabber.org/protocol/chatstates", occupant).empty());
  // The room's read position names the room's id, by the room.
  EXPECT_EQ(read_position(room), room_id + " by " + room);
  carol.quit();
}

TEST_F(ChatActionsProsodyTest, ARoomThatSpeaksAnOlderModerationProtocolIsToldApart) {
  SlixPeer carol = peer("carol");
  const std::string room = "forum@" + std::string(server_->muc_domain());
  ASSERT_TRUE(carol.open_room(room, "carol"));
  ASSERT_TRUE(log_in(session_, "alice"));
  // The message is written straight into the database with a made-up room id, so the test needs no
  // real traffic. The session never enters the room here.
  exec_sql(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, sender, is_outgoing, send_status,"
      " read_receipt, msg_type, body, ts, stanza_id) VALUES ('{0}', 'spam-1', '{1}', '{1}/carol',"
      " 0, 'None', 'None', 'Text', 'buy now', 10, 'room-sid-1')",
      kAlice, room));

  // The request names the message by its stanza id "room-sid-1", not by its uid "spam-1".
  EXPECT_EQ(session_.send(messages::ModerateMessage{ChatId::from_str(room).value(), "room-sid-1",
                                                    std::string("spam")}),
            SimpleResponse::failure("This group's server does not support moderation"));
  // A refusal must change nothing locally: the flag stays 0 and the text stays, where a retraction
  // that went through would read "1/". No event may announce one either.
  EXPECT_EQ(query_text(own_row("retracted || '/' || body", "spam-1")), "0/buy now");
  EXPECT_TRUE(session_.events().of<events::MessageRetracted>().empty());
  carol.quit();
}

}  // namespace chat_actions_prosody_test
}  // namespace
}  // namespace tessarin_test::session
