// The command actor's conversation queries on what the real session stored from Prosody, with
// independent peers (slixmpp): alice makes a room that shows real JIDs and bob joins it before
// the session does; the occupant list and the mention candidates in sections, and again once
// bob has left; the details of a room message and of the session's own reflected one; a
// bookmark published by a second own client; a contact's status while online and once gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/run_on_test_support.hpp"
#include "rt/watch.hpp"
#include "session/actor_support.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"

namespace tessarin_test::app {
namespace {
namespace conversation_prosody_test {

using session::becomes;
using session::exec_sql;
using session::kPatience;
using session::SlixPeer;
using tessarin_app::chat::state::ChatStateActor;
using tessarin_app::commands::CommandActor;
using tessarin_session::actor::InboundPipeline;
using tessarin_session::actor::XmppActor;
using tessarin_session::actor::test_support::RecordThen;
using tessarin_session::actor::test_support::SessionHarness;
namespace messages = tessarin_app::commands::messages;
namespace models = tessarin_core::models;

// Must name the account that SetUp logs in; the actors are given it directly and the SQL below
// filters by it.
constexpr std::string_view kOwn = "dana@localhost";

models::ChatId chat(const std::string& jid) {
  return models::ChatId::from_str(jid).value();
}

// Flattens an occupant into one line so that a failed comparison shows the whole list with its
// order. A present owner reads "alice|Owner|Owners|0|alice@localhost"; a missing real JID becomes
// "-", and someone who has left gets "|absent" at the end.
std::string occupant_line(const models::RoomOccupantView& v) {
  return v.nick + "|" + v.status + "|" + v.group_label + "|" + std::to_string(v.group_rank) + "|" +
         (v.bare_jid ? v.bare_jid->str() : "-") + (v.present ? "" : "|absent");
}

// Same idea for mention candidates: bob, known to the roster as Bobby, reads
// "bob|bob|occupant|Participant|Bobby|3". Without an alias two bars stand side by side, as in
// "alice|alice|occupant|Owner||0".
std::string candidate_line(const models::MentionCandidate& c) {
  return c.label + "|" + c.token + "|" + c.kind + "|" + c.subtitle + "|" + c.alias + "|" +
         std::to_string(c.group_rank);
}

// `from` is compared as a whole, so for a room it must be the occupant's address, room/nick.
// Leaving `type` out accepts a presence of whatever type and does not look at that field.
bool saw_presence(const std::vector<nlohmann::json>& events, const std::string& from,
                  const std::string& type = "") {
  return std::ranges::any_of(events, [&](const auto& e) {
    return e["event"] == "presence" && e["from"] == from && (type.empty() || e["type"] == type);
  });
}

// Two threads are at work besides the test's own: the session runs on its harness, the command and
// chat state actors on `worker_`. The tests reach them through messages or by running code on the
// owning thread.
class ConversationProsodyTest : public session::SessionProsodySuite {
 protected:
  static void SetUpTestSuite() {
    start_server({"dana", "alice", "bob", "erin"}, session::kPassword);
  }

  void SetUp() override {
    ProsodySuite::SetUp();
    ASSERT_TRUE(log_in(session_, "dana"));
    auto actor = std::make_unique<CommandActor>(session_.bus(), states_.subscribe());
    // The pointer is taken before ownership moves into the running actor. It stays usable only
    // while that actor lives, and is dereferenced only on the worker thread.
    commands_ = actor.get();
    command_ = rt::start(worker_.executor(), std::move(actor));
    command_->do_send(
        messages::SetXmppActor{tessarin_app::commands::XmppLink::of(session_.address())});
    // The actor is already running, so its fields are set on its own thread. The flag marks the
    // account as coming from the session, which keeps the stored one read at start-up from
    // replacing it.
    rt::test_support::run_on(worker_.executor(), commands_, [](CommandActor& a) {
      a.account = std::string(kOwn);
      a.account_from_session = true;
    });
    // The chat state actor stores the presences the session announces, as in the application.
    auto state = std::make_unique<ChatStateActor>();
    // No hop to the worker is needed here, since the actor has not been started yet.
    state->account = std::string(kOwn);
    chat_state_ = rt::start(worker_.executor(), std::move(state));
    auto subscribing =
        session_.bus().send(tessarin_proto::events::SubscribeEvents<ChatStateActor>{*chat_state_});
    (void)rt::test_support::block_on(session_.executor(), std::move(subscribing));
    // Sent after the wait for the subscription's reply, so the chat state actor is on the bus
    // before a test causes the first presence.
    command_->do_send(messages::SetChatStateActor{*chat_state_});
  }

  template <class M>
  auto ask(M message) {
    // Blocks the test's thread until the worker has replied or the patience runs out; `value()`
    // then makes a missing reply fail the test instead of passing as an empty answer.
    auto sending = command_->send(std::move(message));
    return rt::test_support::block_on(worker_.executor(), std::move(sending), kPatience).value();
  }
  // A stanza on the session's own stream.
  void send_own(const std::string& xml) {
    // The stanza is sent on the session actor's thread, which owns the connection. The text is
    // parsed on its own, outside the stream, so callers have to write the jabber:client namespace
    // themselves. A failed ASSERT leaves only this lambda: the test is marked as failed but its
    // body goes on.
    session_.on_actor([&](XmppActor& actor) {
      ASSERT_TRUE(actor.conn.sender->send_stanza(xmpp::Element::parse(xml).value()));
    });
  }
  // Keeps the order of the payload, so the comparisons below check the sorting as well as the
  // content.
  std::vector<std::string> occupants(const std::string& room) {
    std::vector<std::string> lines;
    for (const auto& v : ask(messages::RequestRoomOccupants{chat(room)}).occupants) {
      lines.push_back(occupant_line(v));
    }
    return lines;
  }
  std::vector<std::string> candidates(const std::string& room) {
    const auto payload = ask(messages::RequestMentionCandidates{chat(room), "Lounge", true});
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(payload.success) << payload.message;
    std::vector<std::string> lines;
    for (const auto& c : payload.candidates) lines.push_back(candidate_line(c));
    return lines;
  }
  // Returns the query, not the number, so that `becomes` can run it again until the stored rows
  // have caught up.
  std::string occupant_count(const std::string& room) {
    return "SELECT count(*) FROM muc_occupants WHERE account = '" + std::string(kOwn) +
           "' AND room_jid = '" + room + "'";
  }

  // The real inbound pipeline sits behind the recorder, so what Prosody sends ends up in the
  // database that the command actor reads.
  SessionHarness session_{reach(), RecordThen{std::make_shared<InboundPipeline>()}};
  rt::Arbiter worker_{"conv-test-worker"};
  // Declared before `command_`, and so destroyed after the address of the actor that subscribed to
  // it. The tests leave the connection state at its initial value.
  rt::watch::Sender<tessarin_core::connection::ConnectionState> states_{
      tessarin_core::connection::ConnectionState{}};
  CommandActor* commands_ = nullptr;
  // Both addresses are declared after `worker_` and therefore dropped before its thread ends.
  std::optional<rt::Addr<CommandActor>> command_;
  std::optional<rt::Addr<ChatStateActor>> chat_state_;
};

TEST_F(ConversationProsodyTest, OccupantsMentionsAndMessageDetailsOfARoomWithRealJids) {
  const std::string room = "lounge@" + std::string(server_->muc_domain());
  const std::string own(kOwn);
  // Entering a room is a presence sent to room/nick with the multi-user chat element inside; the
  // nick is the part after the slash.
  const auto enter = [&](const std::string& nick) {
    return "<presence to='" + room + "/" + nick +
           "'><x xmlns='http://jabber.org/protocol/muc'/></presence>";
  };
  // alice makes the room and has it show every occupant's real JID.
  SlixPeer alice = peer("alice");
  // The first to enter creates the room and becomes its owner, hence alice's rank 0 below. Her own
  // presence coming back proves that the room exists before it is configured.
  alice.send_raw({enter("alice")});
  ASSERT_TRUE(alice.wait_for([&](const auto& e) { return saw_presence(e, room + "/alice"); }));
  ASSERT_TRUE(alice.show_real_jids(room));
  SlixPeer bob = peer("bob");
  bob.send_raw({enter("bob")});
  // bob must be inside before the session joins, so that the session learns of him from the room's
  // list of present occupants and not from a later arrival.
  ASSERT_TRUE(bob.wait_for([&](const auto& e) { return saw_presence(e, room + "/bob"); }));

  // The roster knows bob by a name and erin, who is not in the room; the room is known to show
  // real JIDs and to mark its occupants with ids, by which the session remembers who was there.
  for (const char* table : {"roster", "muc_occupants", "muc_occupant_identifiers", "bookmarks"}) {
    // Clears what the login or the other test may have stored for this account. It must happen
    // before the session joins: from then on, occupant rows come from the server alone.
    exec_sql("DELETE FROM " + std::string(table) + " WHERE account = '" + own + "'");
  }
  // bob's roster name turns up as the alias of his mention while the label remains his room nick.
  // erin is in the roster only, which makes her a contact candidate.
  exec_sql("INSERT INTO roster (account, jid, name, subscription) VALUES ('" + own +
           "', 'bob@localhost', 'Bobby', 'both'), ('" + own + "', 'erin@localhost', '', 'both')");
  exec_sql("INSERT OR REPLACE INTO disco_cache (entity, node, features_json, ver) VALUES ('" +
           room +
           "', '', '[\"http://jabber.org/protocol/muc\", \"muc_nonanonymous\","
           " \"urn:xmpp:occupant-id:0\"]', '')");
  // `room_nick` has to match the nick in the presence sent next.
  exec_sql("INSERT OR REPLACE INTO chats (account, id, is_group, room_nick) VALUES ('" + own +
           "', '" + room + "', 1, 'dana')");
  send_own("<presence xmlns='jabber:client' to='" + room +
           "/dana'><x xmlns='http://jabber.org/protocol/muc'/></presence>");
  // Two separate waits: alice seeing dana shows that the server accepted the join, while the
  // stored rows arrive over the session's own stream and may lag behind. Three rows are alice, bob
  // and dana.
  ASSERT_TRUE(alice.wait_for([&](const auto& e) { return saw_presence(e, room + "/dana"); }));
  ASSERT_TRUE(becomes(occupant_count(room), "3"));

  // Sorted by rank, then by nick: the owner has 0, and bob comes before dana among the
  // participants with 3.
  EXPECT_EQ(occupants(room), (std::vector<std::string>{
                                 "alice|Owner|Owners|0|alice@localhost",
                                 "bob|Participant|Participants|3|bob@localhost",
                                 "dana|Participant|Participants|3|dana@localhost",
                             }));
  // The room's mention permissions are not answered: every group mention comes first.
  const std::vector<std::string> group_mentions = {
      "everyone|group:channel|group|Notify everyone||-4",
      "moderators|group:moderators|group|Notify moderators||-3",
      "admins|group:admin|group|Notify admins||-2",
      "members|group:member|group|Notify members||-1",
  };
  // The group mentions have the ranks -4 to -1, below the owner's 0, which is why they lead the
  // list.
  std::vector<std::string> expected = group_mentions;
  // erin's rank 4 puts her after the participants with 3. Her token carries the JID, since there
  // is no room nick to address her by.
  expected.insert(expected.end(),
                  {
                      "alice|alice|occupant|Owner||0",
                      "bob|bob|occupant|Participant|Bobby|3",
                      "dana|dana|occupant|Participant||3",
                      "erin|jid:erin@localhost erin|contact|Not currently in chat||4",
                  });
  EXPECT_EQ(candidates(room), expected);

  // bob leaves: listed last, as recently seen.
  bob.send_raw({"<presence to='" + room + "/bob' type='unavailable'/>"});
  // bob's row is gone from the occupants table at this point, so his entry in the next list has to
  // come from what the session remembered about him.
  ASSERT_TRUE(becomes(occupant_count(room), "2"));
  EXPECT_EQ(occupants(room), (std::vector<std::string>{
                                 "alice|Owner|Owners|0|alice@localhost",
                                 "dana|Participant|Participants|3|dana@localhost",
                                 "bob|Not currently in room|Offline|4|bob@localhost|absent",
                             }));
  // Starts over from the group mentions, dropping the earlier occupant lines. bob has rank 4 in
  // the occupant list but 5 among the mentions, and so falls behind erin with her 4.
  expected = group_mentions;
  expected.insert(expected.end(),
                  {
                      "alice|alice|occupant|Owner||0",
                      "dana|dana|occupant|Participant||3",
                      "erin|jid:erin@localhost erin|contact|Not currently in chat||4",
                      "bob|bob|occupant|Not in room, may not be notified yet||5",
                  });
  EXPECT_EQ(candidates(room), expected);

  // alice's message, and the session's own one confirmed by its reflection.
  alice.send_raw(
      {"<message to='" + room + "' type='groupchat' id='a1'><body>hello lounge</body></message>"});
  // The uid under which the session stored the message is not known here, so it is looked up by
  // body. The same text serves twice, counted as a subquery and then run for its value.
  const std::string alice_uid = "SELECT uid FROM messages WHERE account = '" + own +
                                "' AND chat_id = '" + room + "' AND body = 'hello lounge'";
  // Waiting for exactly one row first guarantees that the lookup after it finds a uid.
  ASSERT_TRUE(becomes("SELECT count(*) FROM (" + alice_uid + ")", "1"));
  const auto from_alice =
      ask(messages::RequestMessageDetails{chat(room), proto::query_text(alice_uid).value()});
  ASSERT_TRUE(from_alice.message);
  EXPECT_EQ(from_alice.message->text, "hello lounge");
  EXPECT_FALSE(from_alice.message->is_outgoing);
  EXPECT_EQ(from_alice.message->sender_name, "alice");

  // `send_own` bypasses the application's sending, so the row it would have stored is made by
  // hand. It must exist before the stanza goes out, or the reflection could arrive with nothing to
  // confirm.
  exec_sql(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, origin_id,"
      " send_status, read_receipt, sender, msg_type) VALUES ('" +
      own + "', 'g1', '" + room + "', 5, 1, 'mine', 'og1', 'Pending', 'None', 'dana', 'Text')");
  // The stanza id g1 and the origin id og1 repeat the row's values, which ties the reflected copy
  // to it.
  send_own("<message xmlns='jabber:client' to='" + room +
           "' type='groupchat' id='g1'><body>mine</body><origin-id xmlns='urn:xmpp:sid:0'"
           " id='og1'/></message>");
  // The room's reflection is what moves the receipt from 'None' to 'Delivered'; the details are
  // asked for only after that.
  ASSERT_TRUE(
      becomes("SELECT read_receipt FROM messages WHERE account = '" + own + "' AND uid = 'g1'",
              "Delivered"));
  const auto own_message = ask(messages::RequestMessageDetails{chat(room), "g1"});
  ASSERT_TRUE(own_message.message);
  EXPECT_EQ(own_message.message->text, "mine");
  EXPECT_TRUE(own_message.message->is_outgoing);
  alice.quit();
  bob.quit();
}

TEST_F(ConversationProsodyTest, ABookmarkFromAnotherOwnClientAndAContactsStatus) {
  const std::string own(kOwn);
  const std::string attic = "attic@" + std::string(server_->muc_domain());
  // The item id is the room's JID in both publications, so the second replaces the first bookmark
  // under a new name instead of adding another. With autojoin off the session has no reason to
  // enter the room, which the check of `connected` relies on.
  const auto publish = [&](const std::string& name) {
    return "<iq type='set' id='pub-" + name +
           "'><pubsub xmlns='http://jabber.org/protocol/pubsub'><publish"
           " node='urn:xmpp:bookmarks:1'><item id='" +
           attic + "'><conference xmlns='urn:xmpp:bookmarks:1' name='" + name +
           "' autojoin='false'><nick>dana</nick></conference></item></publish><publish-options><x"
           " xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' type='hidden'><value>"
           "http://jabber.org/protocol/pubsub#publish-options</value></field><field"
           " var='pubsub#access_model'><value>whitelist</value></field></x></publish-options>"
           "</pubsub></iq>";
  };
  // Counts all iq results the client has received so far, not just new ones. The second
  // publication therefore waits for two.
  const auto answers = [](std::size_t count) {
    return [count](const auto& events) {
      return static_cast<std::size_t>(std::ranges::count_if(events, [](const auto& e) {
               return e["event"] == "iq" && e["type"] == "result";
             })) >= count;
    };
  };
  // A second client of the account publishes the bookmark; once the session follows the node,
  // its renaming reaches the session.
  SlixPeer other = peer("dana");
  // Publishing creates the node, which has to exist before the session can subscribe to it.
  other.ask(publish("Attic"));
  ASSERT_TRUE(other.wait_for(answers(1)));
  send_own("<iq xmlns='jabber:client' type='set' to='" + own +
           "' id='sub-bookmarks'><pubsub xmlns='http://jabber.org/protocol/pubsub'><subscribe"
           " node='urn:xmpp:bookmarks:1' jid='" +
           own + "'/></pubsub></iq>");
  other.ask(publish("The Attic"));
  ASSERT_TRUE(other.wait_for(answers(2)));
  // Name and flag are joined into one text, so both have to be right at the same moment; 0 is the
  // stored form of autojoin='false'.
  ASSERT_TRUE(becomes("SELECT name || ':' || autojoin FROM bookmarks WHERE account = '" + own +
                          "' AND room_jid = '" + attic + "'",
                      "The Attic:0"));
  const auto groups = ask(messages::RequestGroups{}).groups;
  const auto listed = std::ranges::find_if(
      groups, [&](const tessarin_app::commands::GroupEntry& g) { return g.room_jid == attic; });
  ASSERT_NE(listed, groups.end());
  EXPECT_EQ(listed->name, "The Attic");
  EXPECT_FALSE(listed->connected);
  const auto known = ask(messages::RequestKnownJids{}).jids;
  // The room must be listed, and listed once, however many sources the known JIDs are gathered
  // from.
  EXPECT_EQ(std::ranges::count(known, attic), 1);

  // erin tells the account she is here, then that she has gone.
  exec_sql("INSERT OR REPLACE INTO roster (account, jid, name, subscription) VALUES ('" + own +
           "', 'erin@localhost', 'Erin', 'both')");
  SlixPeer erin = peer("erin");
  // A presence addressed to one JID is delivered without a subscription on the server, so the row
  // written above is enough of a roster for this test.
  erin.send_raw({"<presence to='" + own + "'><status>Out for lunch</status></presence>"});
  const xmpp::BareJid contact = xmpp::BareJid::parse("erin@localhost").value();
  // The label begins with `label` (an offline one goes on with the time since it was seen).
  const auto status_is = [&](const std::string& label, const std::string& text, bool refresh) {
    std::optional<models::ContactStatusPayload> last;
    const bool reached = rt::test_support::eventually(
        [&] {
          last = ask(messages::RequestContactStatus{contact, refresh});
          return last->label.starts_with(label) && last->status_text == text;
        },
        kPatience);
    EXPECT_TRUE(reached) << "label " << last->label << " text " << last->status_text;
    return last->label;
  };
  // Asked once without and once with refresh: a refresh must not lose the status that the presence
  // brought.
  EXPECT_EQ(status_is("Online", "Out for lunch", false), "Online");
  EXPECT_EQ(status_is("Online", "Out for lunch", true), "Online");
  erin.send_raw({"<presence to='" + own + "' type='unavailable'/>"});
  status_is("Offline", "", false);
  status_is("Offline", "", true);
  erin.quit();
  other.quit();
}

}  // namespace conversation_prosody_test
}  // namespace
}  // namespace tessarin_test::app
