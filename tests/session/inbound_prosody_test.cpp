// The session's inbound pipeline against Prosody, with independent peers (slixmpp) writing to
// it: chats with their corrections, reactions, retractions, receipts and markers, carbons of
// a second own client and room messages each land once in the database and reach a bus
// subscriber in order; so do roster and blocklist pushes, bookmark and avatar notifications,
// room occupants with their occupant ids and reactions and retractions in a room; stanzas
// that claim more than their sender may change and announce nothing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "base/base64.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"

namespace tessarin_test::session {
namespace {
namespace inbound_prosody_test {

using proto::query_text;
using tessarin_session::actor::InboundPipeline;
using tessarin_session::actor::XmppActor;
using tessarin_session::actor::test_support::RecordThen;
namespace events = tessarin_proto::events;

constexpr std::string_view kOwn = "ines@localhost";
constexpr std::string_view kPeer = "omar@localhost";

std::string chat_to(std::string_view to, const std::string& id, const std::string& inner) {
  return "<message to='" + std::string(to) + "' type='chat' id='" + id + "'>" + inner +
         "</message>";
}

std::string own_rows(const std::string& where) {
  return *query_text("SELECT group_concat(v, '|') FROM (SELECT " + where +
                     " AS v FROM messages WHERE account = '" + std::string(kOwn) +
                     "' ORDER BY ts, rowid)");
}

std::string own_sql(const std::string& select, const std::string& where) {
  return "SELECT " + select + " FROM messages WHERE account = '" + std::string(kOwn) + "' AND " +
         where;
}

// Where in the events the first event named `name` whose message id (or message_id) is `id`
// sits; the number of events when there is none.
std::size_t position_of(const EventRecord& record, std::string_view name, std::string_view id) {
  const auto names = record.names();
  const auto received = record.of<events::MessageReceived>();
  const auto updated = record.of<events::MessageContentUpdated>();
  const auto retracted = record.of<events::MessageRetracted>();
  std::size_t received_at = 0;
  std::size_t updated_at = 0;
  std::size_t retracted_at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string found;
    if (names[i] == "MessageReceived") found = received.at(received_at++).message.id;
    if (names[i] == "MessageContentUpdated") found = updated.at(updated_at++).message.id;
    if (names[i] == "MessageRetracted") found = retracted.at(retracted_at++).message.id;
    if (names[i] == name && found == id) return i;
  }
  return names.size();
}

class InboundProsodyTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"ines", "omar", "pia"}, kPassword); }

  void SetUp() override {
    ASSERT_TRUE(log_in(session_, "ines"));
    exec_sql("DELETE FROM messages WHERE account = '" + std::string(kOwn) + "'");
  }

  // The full JID the session is bound to.
  std::string own_full() {
    return session_.on_actor(
        [](XmppActor& actor) { return actor.connected_session().value().full_jid; });
  }

  void send_own(const std::string& xml) {
    session_.on_actor([&](XmppActor& actor) {
      ASSERT_TRUE(actor.conn.sender->send_stanza(xmpp::Element::parse(xml).value()));
    });
  }

  SessionHarness session_{reach(), RecordThen{std::make_shared<InboundPipeline>()}};
};

TEST_F(InboundProsodyTest, ChatsAndTheirEffectsLandOnceInOrder) {
  SlixPeer omar = peer("omar");
  exec_sql(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, origin_id,"
      " send_status, read_receipt, sender, msg_type) VALUES ('ines@localhost', 'out1',"
      " 'omar@localhost', 5, 1, 'ping', 'o-out1', 'None', 'Sent', 'ines@localhost', 'Text')");
  // The peer's receipt, then its marker, for the own message.
  omar.send_raw({chat_to(kOwn, "o0", "<received xmlns='urn:xmpp:receipts' id='o-out1'/>")});
  ASSERT_TRUE(becomes(own_sql("read_receipt", "uid = 'out1'"), "Delivered"));
  omar.send_raw({chat_to(kOwn, "o7", "<displayed xmlns='urn:xmpp:chat-markers:0' id='o-out1'/>")});
  ASSERT_TRUE(becomes(own_sql("read_receipt", "uid = 'out1'"), "Read"));
  omar.send_raw({
      chat_to(kOwn, "o1", "<body>hello</body>"),
      // The correction right after its message.
      chat_to(kOwn, "o2",
              "<body>hello!</body><replace xmlns='urn:xmpp:message-correct:0' id='o1'/>"),
      chat_to(kOwn, "o3",
              "<reactions xmlns='urn:xmpp:reactions:0' id='o1'><reaction>👍</reaction>"
              "</reactions>"),
      chat_to(kOwn, "o4", "<body>oops</body>"),
      chat_to(kOwn, "o5", "<retract xmlns='urn:xmpp:message-retract:1' id='o4'/>"),
  });
  ASSERT_TRUE(becomes(own_sql("retracted", "uid = 'o4'"), "1"));
  ASSERT_TRUE(becomes(own_sql("body", "uid = 'o1'"), "hello!"));
  ASSERT_TRUE(
      becomes("SELECT emojis_json FROM message_reactions WHERE account = 'ines@localhost'"
              " AND sender = 'omar@localhost'",
              "[\"👍\"]"));

  // What the own account writes from another client comes as a carbon: an own row.
  SlixPeer desk = peer("ines");
  desk.send_chat(std::string(kPeer), {"from the desk"});
  ASSERT_TRUE(becomes(own_sql("is_outgoing || ':' || chat_id", "body = 'from the desk'"),
                      "1:omar@localhost"));
  desk.quit();

  // A stanza that comes again through the stash door is the same row.
  std::string first;
  for (const auto& routed : session_.route().routed()) {
    if (routed.xml.find("id=\"o1\"") != std::string::npos) first = routed.xml;
  }
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(session_.send(messages::InjectStashedStanza{first}));
  omar.send_raw({chat_to(kOwn, "o8", "<body>last</body>")});
  ASSERT_TRUE(becomes(own_sql("count(*)", "body = 'last'"), "1"));
  EXPECT_EQ(own_rows("uid"),
            "out1|o1|o4|" + *query_text(own_sql("uid", "body = 'from the desk'")) + "|o8");

  // Each announced once, effects after the messages they name. The last message's event is
  // published after its row is written: wait for it before counting.
  const auto count_in = [](const EventRecord& r, std::string_view name) {
    return std::ranges::count(r.names(), std::string(name));
  };
  ASSERT_TRUE(session_.wait_for_events(
      [&](const EventRecord& r) { return count_in(r, "MessageReceived") >= 4; }, kPatience));
  const EventRecord& record = session_.events();
  const auto count = [&](std::string_view name) { return count_in(record, name); };
  EXPECT_EQ(count("MessageReceived"), 4);
  EXPECT_LT(position_of(record, "MessageReceived", "o1"),
            position_of(record, "MessageContentUpdated", "o1"));
  EXPECT_LT(position_of(record, "MessageReceived", "o1"),
            position_of(record, "MessageReceived", "o4"));
  EXPECT_LT(position_of(record, "MessageReceived", "o4"),
            position_of(record, "MessageRetracted", "o4"));
  EXPECT_LT(position_of(record, "MessageReceived", "o4"),
            position_of(record, "MessageReceived", "o8"));
  omar.quit();
}

TEST_F(InboundProsodyTest, RoomMessagesAndTheReflectionOfAnOwnOneLandOnce) {
  const std::string room = "lounge@" + std::string(server_->muc_domain());
  SlixPeer omar = peer("omar");
  ASSERT_TRUE(omar.open_room(room, "omar"));
  // The room is known with the own nick there; the session joins it.
  exec_sql("INSERT OR REPLACE INTO chats (account, id, is_group, room_nick) VALUES ('" +
           std::string(kOwn) + "', '" + room + "', 1, 'ines')");
  send_own("<presence xmlns='jabber:client' to='" + room +
           "/ines'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
  ASSERT_TRUE(omar.wait_for([&](const auto& events) {
    return std::ranges::any_of(events, [&](const auto& e) {
      return e["event"] == "presence" && e["from"] == room + "/ines";
    });
  }));
  omar.send_raw({"<message to='" + room +
                 "' type='groupchat' id='r1'><body>hi room</body>"
                 "</message>"});
  ASSERT_TRUE(becomes(own_sql("chat_id || ':' || sender || ':' || is_outgoing", "uid = 'r1'"),
                      room + ":omar:0"));
  // An own message waiting for the room's reflection is confirmed by it, not stored again.
  exec_sql(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, origin_id,"
      " send_status, read_receipt, sender, msg_type) VALUES ('ines@localhost', 'g1', '" +
      room + "', 5, 1, 'mine', 'og1', 'Pending', 'None', 'ines', 'Text')");
  send_own("<message xmlns='jabber:client' to='" + room +
           "' type='groupchat' id='g1'><body>mine</body><origin-id xmlns='urn:xmpp:sid:0'"
           " id='og1'/></message>");
  ASSERT_TRUE(
      becomes(own_sql("send_status || ':' || read_receipt", "uid = 'g1'"), "None:Delivered"));
  ASSERT_TRUE(session_.wait_for_events(
      [](const EventRecord& r) { return !r.of<events::OutgoingMessageDelivered>().empty(); },
      kPatience));
  EXPECT_EQ(session_.events().of<events::OutgoingMessageDelivered>().front().message_id, "g1");
  EXPECT_EQ(*query_text(own_sql("count(*)", "chat_id = '" + room + "'")), "2");
  omar.quit();
}

// A publication on the own account's node, for the own clients subscribed to it.
std::string own_publish(const std::string& node, const std::string& item,
                        const std::string& payload) {
  return "<iq xmlns='jabber:client' type='set' id='pub-" + item +
         "'><pubsub xmlns='http://jabber.org/protocol/pubsub'><publish node='" + node +
         "'><item id='" + item + "'>" + payload +
         "</item></publish><publish-options><x xmlns='jabber:x:data' type='submit'><field"
         " var='FORM_TYPE' type='hidden'><value>http://jabber.org/protocol/pubsub#publish-options"
         "</value></field><field var='pubsub#access_model'><value>whitelist</value></field></x>"
         "</publish-options></pubsub></iq>";
}

std::string own_subscribe(const std::string& node) {
  return "<iq xmlns='jabber:client' type='set' to='" + std::string(kOwn) + "' id='sub-" + node +
         "'><pubsub xmlns='http://jabber.org/protocol/pubsub'><subscribe node='" + node +
         "' jid='" + std::string(kOwn) + "'/></pubsub></iq>";
}

std::string account_rows(const std::string& table, const std::string& select,
                         const std::string& where = "1") {
  return query_text("SELECT group_concat(v, '|') FROM (SELECT " + select + " AS v FROM " + table +
                    " WHERE account = '" + std::string(kOwn) + "' AND " + where + " ORDER BY 1)")
      .value_or("");
}

// What the server pushes and notifies about the account, and what a room says about its
// occupants and their messages, each lands once.
TEST_F(InboundProsodyTest, DirectoryFamiliesLandOnce) {
  const std::string own(kOwn);
  for (const char* table : {"roster", "blocked_jids", "bookmarks", "entity_avatar", "muc_occupants",
                            "muc_occupant_identifiers", "message_reactions"}) {
    exec_sql("DELETE FROM " + std::string(table) + " WHERE account = '" + own + "'");
  }
  // Pushes to every own resource that asked for the list: a roster item and a block.
  send_own(
      "<iq xmlns='jabber:client' type='get' id='roster0'><query xmlns='jabber:iq:roster'/></iq>");
  send_own(
      "<iq xmlns='jabber:client' type='get' id='block0'><blocklist xmlns='urn:xmpp:blocking'/>"
      "</iq>");
  send_own(
      "<iq xmlns='jabber:client' type='set' id='roster1'><query xmlns='jabber:iq:roster'><item"
      " jid='pia@localhost' name='Pia'/></query></iq>");
  send_own(
      "<iq xmlns='jabber:client' type='set' id='block1'><block xmlns='urn:xmpp:blocking'><item"
      " jid='spam@localhost'/></block></iq>");
  // Notifications of the own nodes, once subscribed: a bookmark renamed and an avatar.
  const std::string room = "parlour@" + std::string(server_->muc_domain());
  const auto conference = [&](const std::string& name) {
    return "<conference xmlns='urn:xmpp:bookmarks:1' name='" + name +
           "' autojoin='false'><nick>ines</nick></conference>";
  };
  const std::string png = "\x89PNG\r\n\x1a\nnot much of an image";
  const std::string hash =
      tessarin_data::db::avatar::avatar_hex(std::vector<unsigned char>(png.begin(), png.end()));
  const std::string avatar_data =
      "<data xmlns='urn:xmpp:avatar:data'>" + base::base64::encode(png) + "</data>";
  send_own(own_publish("urn:xmpp:bookmarks:1", room, conference("Parlour")));
  send_own(own_publish("urn:xmpp:avatar:data", hash, avatar_data));
  send_own(own_subscribe("urn:xmpp:bookmarks:1"));
  send_own(own_subscribe("urn:xmpp:avatar:data"));
  send_own(own_publish("urn:xmpp:bookmarks:1", room, conference("The Parlour")));
  send_own(own_publish("urn:xmpp:avatar:data", hash, avatar_data));
  // Waited for whole: the login's own roster fetch may still be stored around the push.
  ASSERT_TRUE(becomes(
      "SELECT group_concat(jid || ':' || name, '|') FROM roster WHERE account = '" + own + "'",
      "pia@localhost:Pia"));
  ASSERT_TRUE(becomes("SELECT count(*) FROM blocked_jids WHERE account = '" + own + "'", "1"));
  EXPECT_EQ(account_rows("blocked_jids", "jid"), "spam@localhost");
  ASSERT_TRUE(becomes(
      "SELECT name FROM bookmarks WHERE account = '" + own + "' AND room_jid = '" + room + "'",
      "The Parlour"));
  EXPECT_EQ(account_rows("bookmarks", "room_jid || ':' || nick || ':' || autojoin"),
            room + ":ines:0");
  ASSERT_TRUE(becomes(
      "SELECT hash FROM entity_avatar WHERE account = '" + own + "' AND jid = '" + own + "'",
      hash));
  EXPECT_EQ(*query_text("SELECT length(data) FROM avatars WHERE hash = '" + hash + "'"),
            std::to_string(png.size()));

  // A room with occupant ids: the session is in it, a contact comes and goes, a message there
  // gets a reaction and is retracted by its author.
  exec_sql("INSERT OR REPLACE INTO disco_cache (entity, node, features_json, ver) VALUES ('" +
           room + "', '', '[\"http://jabber.org/protocol/muc\", \"urn:xmpp:occupant-id:0\"]', '')");
  SlixPeer omar = peer("omar");
  SlixPeer pia = peer("pia");
  const auto join = [&](const std::string& nick) {
    return "<presence to='" + room + "/" + nick +
           "'><x xmlns='http://jabber.org/protocol/muc'/></presence>";
  };
  const auto sees = [&](SlixPeer& peer, const std::string& from) {
    return peer.wait_for([&](const auto& events) {
      return std::ranges::any_of(
          events, [&](const auto& e) { return e["event"] == "presence" && e["from"] == from; });
    });
  };
  ASSERT_TRUE(omar.open_room(room, "omar"));
  exec_sql("INSERT OR REPLACE INTO chats (account, id, is_group, room_nick) VALUES ('" + own +
           "', '" + room + "', 1, 'ines')");
  send_own("<presence xmlns='jabber:client' to='" + room +
           "/ines'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
  ASSERT_TRUE(sees(omar, room + "/ines"));
  pia.send_raw({join("pia")});
  ASSERT_TRUE(becomes("SELECT count(*) FROM muc_occupant_identifiers WHERE account = '" + own +
                          "' AND room_jid = '" + room + "' AND nicks_json LIKE '%\"pia\"%'",
                      "1"));
  omar.send_raw(
      {"<message to='" + room + "' type='groupchat' id='m1'><body>cake?</body></message>"});
  ASSERT_TRUE(becomes(own_sql("count(*)", "uid = 'm1'"), "1"));
  const std::string stanza_id = *query_text(own_sql("stanza_id", "uid = 'm1'"));
  ASSERT_FALSE(stanza_id.empty());
  pia.send_raw({"<message to='" + room +
                "' type='groupchat' id='p1'><reactions"
                " xmlns='urn:xmpp:reactions:0' id='" +
                stanza_id + "'><reaction>🍰</reaction></reactions></message>"});
  // The two peers' streams are not ordered against each other: the reaction lands first.
  ASSERT_TRUE(becomes("SELECT count(*) FROM message_reactions WHERE account = '" + own + "'", "1"));
  omar.send_raw({"<message to='" + room +
                 "' type='groupchat' id='m2'><retract"
                 " xmlns='urn:xmpp:message-retract:1' id='" +
                 stanza_id + "'/></message>"});
  pia.send_raw({"<presence to='" + room + "/pia' type='unavailable'/>"});
  ASSERT_TRUE(becomes(own_sql("retracted", "uid = 'm1'"), "1"));
  ASSERT_TRUE(becomes("SELECT count(*) FROM muc_occupants WHERE account = '" + own +
                          "' AND room_jid = '" + room + "' AND nick = 'pia'",
                      "0"));
  EXPECT_EQ(account_rows("message_reactions", "sender || ':' || emojis_json"),
            room + "/pia:[\"🍰\"]");
  EXPECT_EQ(account_rows("muc_occupants", "nick", "room_jid = '" + room + "'"), "ines|omar");
  // One identifier each, under the nick it was seen with.
  EXPECT_TRUE(
      becomes("SELECT group_concat(v, '|') FROM (SELECT nicks_json AS v FROM "
              "muc_occupant_identifiers WHERE account = '" +
                  own + "' AND room_jid = '" + room + "' ORDER BY 1)",
              "[\"ines\"]|[\"omar\"]|[\"pia\"]"));
  EXPECT_EQ(*query_text(own_sql("count(*)", "chat_id = '" + room + "'")), "1");

  // The retraction is announced once it is stored.
  ASSERT_TRUE(session_.wait_for_events(
      [](const EventRecord& r) { return !r.of<events::MessageRetracted>().empty(); }, kPatience));
  const EventRecord& record = session_.events();
  EXPECT_EQ(record.of<events::ContactBlocked>().size(), 1u);
  EXPECT_EQ(record.of<events::MessageRetracted>().size(), 1u);
  omar.quit();
  pia.quit();
  // The server keeps the account's lists for the other tests: they start without these.
  send_own(
      "<iq xmlns='jabber:client' type='set' id='unblock1'><unblock xmlns='urn:xmpp:blocking'/>"
      "</iq>");
  send_own(
      "<iq xmlns='jabber:client' type='set' id='roster2'><query xmlns='jabber:iq:roster'><item"
      " jid='pia@localhost' subscription='remove'/></query></iq>");
  ASSERT_TRUE(becomes("SELECT count(*) FROM blocked_jids WHERE account = '" + own + "'", "0"));
  ASSERT_TRUE(becomes("SELECT count(*) FROM roster WHERE account = '" + own + "'", "0"));
}

// Every stanza claims what its sender may not; none of them changes or announces anything,
// and the message that follows them is stored with its own ids.
TEST_F(InboundProsodyTest, ClaimsBeyondTheSendersRightChangeNothing) {
  SlixPeer omar = peer("omar");
  const std::string full = own_full();
  exec_sql(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, origin_id,"
      " send_status, read_receipt, sender, msg_type) VALUES ('ines@localhost', 'mine',"
      " 'omar@localhost', 5, 1, 'kept', 'o-mine', 'None', 'Sent', 'ines@localhost', 'Text'),"
      " ('ines@localhost', 'to-pia', 'pia@localhost', 6, 1, 'for pia', 'o-pia', 'None', 'Sent',"
      " 'ines@localhost', 'Text')");
  const std::string forwarded =
      "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' from='" + full +
      "' to='omar@localhost' type='chat' id='forged'><body>forged</body></message></forwarded>";
  omar.send_raw({
      // A carbon copy made up by a contact.
      chat_to(kOwn, "h1", "<sent xmlns='urn:xmpp:carbons:2'>" + forwarded + "</sent>"),
      // A contact moderating the own message in the one-to-one chat.
      chat_to(kOwn, "h2",
              "<retract xmlns='urn:xmpp:message-retract:1' id='mine'><moderated"
              " xmlns='urn:xmpp:message-moderate:1' by='omar@localhost'/></retract>"),
      // A receipt naming the own message of another chat.
      chat_to(kOwn, "h3", "<received xmlns='urn:xmpp:receipts' id='o-pia'/>"),
      // A blocklist push from a contact.
      "<iq type='set' to='" + full +
          "' id='h4'><block xmlns='urn:xmpp:blocking'><item jid='pia@localhost'/></block></iq>",
      // An archive result from someone else than an archive the session asked.
      "<message to='" + full + "' id='h5'><result xmlns='urn:xmpp:mam:2' queryid='q' id='a1'>" +
          forwarded + "</result></message>",
      // Archive ids made up by the peer and by a room for a one-to-one message.
      chat_to(kOwn, "h6",
              "<body>spoofed</body><stanza-id xmlns='urn:xmpp:sid:0' by='omar@localhost'"
              " id='mine'/><stanza-id xmlns='urn:xmpp:sid:0' by='room@conference.localhost'"
              " id='o-mine'/>"),
  });
  ASSERT_TRUE(becomes(own_sql("count(*)", "body = 'spoofed'"), "1"));
  EXPECT_NE(*query_text(own_sql("stanza_id", "body = 'spoofed'")), "mine");
  EXPECT_NE(*query_text(own_sql("stanza_id", "body = 'spoofed'")), "o-mine");
  EXPECT_EQ(own_rows("uid || ':' || body || ':' || retracted || ':' || read_receipt"),
            "mine:kept:0:Sent|to-pia:for pia:0:Sent|h6:spoofed:0:None");
  // The last message's event comes once its enrichment has run, after the hostile stanzas.
  ASSERT_TRUE(session_.wait_for_events(
      [](const EventRecord& r) { return !r.of<events::MessageReceived>().empty(); }, kPatience));
  const EventRecord& record = session_.events();
  EXPECT_TRUE(record.of<events::MessageRetracted>().empty());
  EXPECT_TRUE(record.of<events::MessageReceiptUpdated>().empty());
  EXPECT_TRUE(record.of<events::ContactBlocked>().empty());
  const auto received = record.of<events::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message.id, "h6");
  EXPECT_EQ(*query_text("SELECT count(*) FROM blocked_jids WHERE account = 'ines@localhost'"), "0");
  omar.quit();
}

}  // namespace inbound_prosody_test
}  // namespace
}  // namespace tessarin_test::session
