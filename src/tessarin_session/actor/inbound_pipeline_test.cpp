#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace inbound_pipeline_test {

namespace events = tessarin_proto::events;
using tessarin_core::connection::ConnectedSession;
using test_support::exec;
using test_support::query_int;
using test_support::query_texts;
using test_support::SessionHarness;
using State = tessarin_core::connection::ConnectionState;

// A session on the real pipeline and database, connected as `own` (each test its own account,
// the database being the binary's).
class PipelineTest : public ::testing::Test {
 protected:
  explicit PipelineTest(std::string own = "pipe@x.example") : own_(std::move(own)) {
    session_.on_actor([own = own_](XmppActor& actor) {
      actor.set_state(State{State::Connected{ConnectedSession{
          .bare_jid = own, .full_jid = own + "/phone", .sm_stream_id = "s1", .sm = true}}});
    });
  }

  void inject(const std::string& xml) {
    EXPECT_TRUE(session_.send(messages::InjectStashedStanza{xml}).has_value());
  }

  std::string chat(const std::string& from, const std::string& id, const std::string& inner) {
    return "<message xmlns='jabber:client' from='" + from + "' to='" + own_ +
           "/phone' type='chat' id='" + id + "'>" + inner + "</message>";
  }

  std::string q(const std::string& sql) { return query_texts(sql); }
  std::string account_filter() const { return " account = '" + own_ + "' "; }

  template <class P>
  bool wait_for(std::size_t count) {
    return session_.wait_for_events(
        [&](const test_support::EventRecord& r) { return r.of<P>().size() >= count; });
  }
  // Waits until the query gives `expected`; a real wait, on work the session started.
  bool wait_until(const std::string& sql, const std::string& expected) {
    return rt::test_support::eventually([&] { return q(sql) == expected; });
  }

  std::string own_;
  SessionHarness session_{{}, std::make_shared<InboundPipeline>()};
};

TEST_F(PipelineTest, StoresMessagesAndTheirEffectsOnce) {
  const std::string peer = "romeo@y.example";
  // Own messages: one to another contact, one to the peer.
  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, origin_id, send_status,"
      " read_receipt, sender) VALUES ('" +
      own_ +
      "', 'out1', 'juliet@y.example', 5, 1,"
      " 'o-shared', 'Sent', 'Sent', '" +
      own_ + "'), ('" + own_ + "', 'out2', '" + peer + "', 6, 1, 'o-2', 'None', 'Sent', '" + own_ +
      "')");
  // The peer's message naming the other message's origin id is the peer's message, not the
  // confirmation of an own one.
  inject(chat(peer + "/phone", "m1",
              "<body>hello</body><origin-id xmlns='urn:xmpp:sid:0' id='o-shared'/>"));
  // Delivered again (a stashed copy of the same stanza): one row.
  inject(chat(peer + "/phone", "m1",
              "<body>hello</body><origin-id xmlns='urn:xmpp:sid:0' id='o-shared'/>"));
  // A correction right after its message.
  inject(chat(peer + "/phone", "m2",
              "<body>hello!</body><replace xmlns='urn:xmpp:message-correct:0' id='m1'/>"));
  ASSERT_TRUE(wait_until("SELECT body FROM messages WHERE" + account_filter() + "AND uid = 'm1'",
                         "hello!"));
  EXPECT_EQ(q("SELECT uid FROM messages WHERE" + account_filter() + "ORDER BY uid"),
            "m1|out1|out2");
  EXPECT_EQ(q("SELECT read_receipt FROM messages WHERE" + account_filter() + "AND uid = 'out1'"),
            "Sent");
  // A receipt from another chat names the own message: nothing is raised.
  inject(chat("mallory@z.example/pc", "r0", "<received xmlns='urn:xmpp:receipts' id='out2'/>"));
  // The peer's receipt raises it, and only that row is announced.
  inject(chat(peer + "/phone", "r1", "<received xmlns='urn:xmpp:receipts' id='out2'/>"));
  ASSERT_TRUE(wait_for<events::MessageReceiptUpdated>(1));
  EXPECT_EQ(q("SELECT read_receipt FROM messages WHERE" + account_filter() + "AND uid = 'out2'"),
            "Delivered");
  // A reaction of the peer, then its retraction of the message.
  inject(chat(peer + "/phone", "x1",
              "<reactions xmlns='urn:xmpp:reactions:0' id='m1'><reaction>👍</reaction>"
              "</reactions>"));
  ASSERT_TRUE(wait_for<events::MessageReactionUpdated>(1));
  inject(chat(peer + "/phone", "x2", "<retract xmlns='urn:xmpp:message-retract:1' id='m1'/>"));
  ASSERT_TRUE(wait_for<events::MessageRetracted>(1));
  EXPECT_EQ(
      q("SELECT sender || ':' || emojis_json FROM message_reactions WHERE" + account_filter()),
      peer + ":[\"👍\"]");
  EXPECT_EQ(
      query_int("SELECT retracted FROM messages WHERE account = '" + own_ + "' AND uid = 'm1'"), 1);
  const auto receipts = session_.events().of<events::MessageReceiptUpdated>();
  ASSERT_GE(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].update.message_id, "out2");
  EXPECT_EQ(receipts[0].update.chat_id.str(), peer);
  // The events of the stanzas in the order of the stanzas.
  std::vector<std::string> order;
  for (const auto& name : session_.events().names()) {
    if (name == "MessageReceived" || name == "MessageContentUpdated") order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"MessageReceived", "MessageReceived",
                                             "MessageContentUpdated"}));
}

class FailingPhaseTest : public PipelineTest {
 protected:
  FailingPhaseTest() : PipelineTest("failing@x.example") {}
};

TEST_F(FailingPhaseTest, AFailingDatabasePhaseDropsTheWholeOutcome) {
  base::log::ScopedLogCapture log;
  // The room of the outcome's join cannot be given its row.
  exec(
      "CREATE TRIGGER refuse_doomed_room BEFORE INSERT ON chats"
      " WHEN NEW.id = 'doomed@muc.example' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  tessarin_proto::engine::inbound::InboundOutcome outcome;
  outcome.events.emplace_back(events::MucJoined{.chat_id = "doomed@muc.example", .name = "D"});
  tessarin_core::models::XmppMessage message{
      .id = "f1", .chat_id = tessarin_core::models::ChatId::from_str("romeo@y.example").value()};
  message.text = "lost";
  message.timestamp_unix = 10;
  outcome.events.emplace_back(events::MessageReceived{.message = message});
  session_.on_actor([&](XmppActor& actor) {
    rt::spawn_detached(session_.executor(), inbound::execute_inbound(actor, std::move(outcome)));
  });
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return log.contains("dropping inbound stanza: MUC DB state unavailable: "); }));
  exec("DROP TRIGGER refuse_doomed_room");
  // A later stanza goes through; the dropped outcome left no event and no row.
  inject(chat("romeo@y.example/phone", "f2", "<body>kept</body>"));
  ASSERT_TRUE(wait_until("SELECT uid FROM messages WHERE" + account_filter(), "f2"));
  // The message's event comes once its enrichment has run.
  ASSERT_TRUE(session_.wait_for_events(
      [](const test_support::EventRecord& r) { return !r.of<events::MessageReceived>().empty(); }));
  const auto received = session_.events().of<events::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message.id, "f2");
  EXPECT_TRUE(session_.events().of<events::MucJoined>().empty());
}

class HostileTest : public PipelineTest {
 protected:
  HostileTest() : PipelineTest("hostile@x.example") {}
};

// Each stanza claims what its sender may not: nothing is stored or announced for it, and the
// own rows stay as they were.
TEST_F(HostileTest, ClaimsBeyondTheSendersRightChangeNothing) {
  const std::string peer = "romeo@y.example";
  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, origin_id,"
      " send_status, read_receipt, sender) VALUES ('" +
      own_ + "', 'mine', '" + peer + "', 5, 1, 'kept', 'o-mine', 'None', 'Sent', '" + own_ + "')");
  const std::string forwarded_own =
      "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' from='" + own_ +
      "/desk' to='" + peer +
      "/phone' type='chat' id='forged'><body>forged</body></message>"
      "</forwarded>";
  const std::string kStanzas[] = {
      // A carbon copy from someone else than the own account.
      "<message xmlns='jabber:client' from='mallory@z.example' to='" + own_ +
          "/phone' type='chat' id='c1'><sent xmlns='urn:xmpp:carbons:2'>" + forwarded_own +
          "</sent></message>",
      // A contact moderating the own message in the one-to-one chat.
      "<message xmlns='jabber:client' from='" + peer + "' to='" + own_ +
          "/phone' type='chat' id='mod1'><retract xmlns='urn:xmpp:message-retract:1' id='mine'>"
          "<moderated xmlns='urn:xmpp:message-moderate:1' by='" +
          peer + "'/></retract></message>",
      // A contact retracting the own message as if it were its own.
      chat(peer + "/phone", "ret1", "<retract xmlns='urn:xmpp:message-retract:1' id='mine'/>"),
      // A contact correcting the own message.
      chat(peer + "/phone", "cor1",
           "<body>changed</body><replace xmlns='urn:xmpp:message-correct:0' id='mine'/>"),
  };
  for (const std::string& stanza : kStanzas) inject(stanza);
  // A message of the peer naming an archive id of its own making keeps its own ids: in a
  // one-to-one chat only the account's server stamps them.
  inject(chat(peer + "/phone", "spoof",
              "<body>late</body><stanza-id xmlns='urn:xmpp:sid:0' by='" + peer + "' id='mine'/>"));
  ASSERT_TRUE(wait_until(
      "SELECT uid || ':' || stanza_id FROM messages WHERE" + account_filter() + "AND body = 'late'",
      "spoof:"));
  EXPECT_EQ(q("SELECT uid FROM messages WHERE" + account_filter() + "ORDER BY uid"), "mine|spoof");
  EXPECT_EQ(q("SELECT body || retracted || edited FROM messages WHERE" + account_filter() +
              "AND uid = 'mine'"),
            "kept00");
  EXPECT_TRUE(session_.events().of<events::MessageRetracted>().empty());
  for (const auto& updated : session_.events().of<events::MessageContentUpdated>()) {
    EXPECT_NE(updated.message.text, "changed");
  }
}

TEST(ChatStateTracker, RefusalsMuteLongerUpToAnHour) {
  ChatStateTracker tracker;
  const std::uint64_t kNow = 1000;
  const std::uint64_t kMutes[] = {300, 600, 1200, 2400, 3600, 3600, 3600, 3600, 3600, 3600};
  for (std::uint64_t mute : kMutes) {
    tracker.note_violation("club@muc.example", kNow);
    EXPECT_EQ(tracker.entries["club@muc.example"].muted_until, kNow + mute);
  }
  EXPECT_EQ(tracker.entries["club@muc.example"].violations, 10u);
}

// Places filled out of order go out in the order they were reserved.
TEST(EventPublication, KeepsTheOrderOfTheOutcomes) {
  test_support::SessionHarness session;
  const auto notice = [](std::string room) {
    std::vector<events::AppEvent> one;
    one.emplace_back(events::MucWaitPolicyNotice{.room_jid = std::move(room)});
    return one;
  };
  session.on_actor([&](XmppActor& actor) {
    EventPublication publication;
    const std::uint64_t first = publication.reserve();
    const std::uint64_t second = publication.reserve();
    const std::uint64_t third = publication.reserve();
    publication.fill(third, notice("3"), actor.bus);
    publication.fill(second, notice("2"), actor.bus);
    publication.fill(first, notice("1"), actor.bus);
    publication.fill(publication.reserve(), notice("4"), actor.bus);
  });
  ASSERT_TRUE(session.wait_for_events([](const test_support::EventRecord& r) {
    return r.of<events::MucWaitPolicyNotice>().size() == 4;
  }));
  std::string order;
  for (const auto& n : session.events().of<events::MucWaitPolicyNotice>()) order += n.room_jid;
  EXPECT_EQ(order, "1234");
}

class PhaseTest : public PipelineTest {
 protected:
  PhaseTest() : PipelineTest("phase@x.example") {}
};

// A room's rate-policy refusal sends the pending message back to the queue (failed at the
// sixth), changes nothing for one no longer pending, and mutes chat states after a refused one.
TEST_F(PhaseTest, RateRefusalsRequeueAndMute) {
  const std::string room = "club@muc.example";
  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, send_status,"
      " send_attempts, sm_stream_id, sm_seq, sender, msg_type) VALUES ('" +
      own_ + "', 'w1', '" + room + "', 5, 1, 'hi', 'Pending', 0, 's1', 4, '" + own_ + "', 'Text')");
  const auto refusal = [&](const std::string& id, const std::string& payload) {
    return "<message xmlns='jabber:client' type='error' from='" + room + "' to='" + own_ +
           "/phone' id='" + id + "'>" + payload +
           "<error type='wait'><policy-violation xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
           "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>slow down</text></error></message>";
  };
  const std::string row =
      "SELECT send_status || ':' || send_attempts || ':' ||"
      " ifnull(sm_stream_id, '-') FROM messages WHERE" +
      account_filter() + "AND uid = 'w1'";
  inject(refusal("w1", "<body>hi</body>"));
  ASSERT_TRUE(wait_for<events::MucWaitPolicyNotice>(1));
  EXPECT_EQ(q(row), "Queued:1:-");
  inject(refusal("w1", "<body>hi</body>"));
  ASSERT_TRUE(wait_for<events::MucWaitPolicyNotice>(2));
  EXPECT_EQ(q(row), "Queued:1:-");
  exec("UPDATE messages SET send_status = 'Pending', send_attempts = 5 WHERE" + account_filter() +
       "AND uid = 'w1'");
  inject(refusal("w1", "<body>hi</body>"));
  ASSERT_TRUE(wait_for<events::MucWaitPolicyNotice>(3));
  EXPECT_EQ(q(row), "Failed:6:-");
  const auto statuses = session_.events().of<events::MessageSendStatusUpdated>();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].chat_id, room);
  EXPECT_EQ(statuses[0].message_id, "w1");
  EXPECT_EQ(statuses[0].status, tessarin_core::enums::SendStatus::Queued);
  EXPECT_EQ(statuses[1].status, tessarin_core::enums::SendStatus::Failed);
  EXPECT_EQ(session_.events().of<events::MucWaitPolicyNotice>()[0].message, "slow down");

  const auto before = static_cast<std::uint64_t>(tessarin_core::time::now_unix());
  inject(refusal("cs1", "<composing xmlns='http://jabber.org/protocol/chatstates'/>"));
  ASSERT_TRUE(wait_for<events::MucWaitPolicyNotice>(4));
  const auto after = static_cast<std::uint64_t>(tessarin_core::time::now_unix());
  const ChatStateEntry entry =
      session_.on_actor([&](XmppActor& actor) { return actor.chat_states.entries[room]; });
  EXPECT_EQ(entry.violations, 1u);
  EXPECT_GE(entry.muted_until, before + 300);
  EXPECT_LE(entry.muted_until, after + 300);
}

// Link previews that do not belong to their message, captions merged into their target, and
// translations added to theirs.
TEST_F(PhaseTest, PreviewsCaptionsAndTranslationsAreJoinedOrRefused) {
  base::log::ScopedLogCapture log;
  const std::string peer = "juliet@y.example";
  const auto preview = [](const std::string& about) {
    return "<rdf:Description xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'"
           " xmlns:og='https://ogp.me/ns#' rdf:about='" +
           about + "'><og:title>Page</og:title></rdf:Description>";
  };
  inject(chat(peer + "/phone", "l1",
              "<body>see https://example.org/a</body>" + preview("https://example.org/b")));
  inject(chat(peer + "/phone", "l2",
              "<body>see https://example.org/a</body>" + preview("https://example.org/a")));
  ASSERT_TRUE(wait_for<events::MessageReceived>(2));
  const auto received = session_.events().of<events::MessageReceived>();
  EXPECT_FALSE(received[0].message.link_metadata);
  ASSERT_TRUE(received[1].message.link_metadata);
  // The preview's own event follows its message's; one for l1 would have come before it.
  ASSERT_TRUE(wait_for<events::LinkMetadataReceived>(1));
  const auto links = session_.events().of<events::LinkMetadataReceived>();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].message_id, "l2");
  EXPECT_TRUE(log.contains("incoming link preview rejected chat=" + peer +
                           " message=l1 about=https://example.org/b reason="));

  // A caption for the peer's picture is merged into it and shown as no message of its own.
  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, sender, msg_type)"
      " VALUES ('" +
      own_ + "', 'img1', '" + peer + "', 5, 0, '', '" + peer + "', 'Image')");
  inject(chat(peer + "/phone", "cap1",
              "<body>our garden</body><attach-to xmlns='urn:xmpp:message-attaching:1'"
              " id='img1'/>"));
  ASSERT_TRUE(wait_for<events::MessageAttached>(1));
  EXPECT_EQ(q("SELECT json_extract(media_meta, '$.caption') FROM messages WHERE" +
              account_filter() + "AND uid = 'img1'"),
            "our garden");
  EXPECT_EQ(q("SELECT attached_to FROM messages WHERE" + account_filter() + "AND uid = 'cap1'"),
            "img1");

  // A translation of the peer's stored message is added to it and announced (after the
  // picture's update).
  inject(chat(peer + "/phone", "t1",
              "<body>Hallo</body><apply-to xmlns='urn:xmpp:fasten:0' id='l2'><x"
              " xmlns='urn:xmpp:langtrans'><translation destination_lang='de'/></x>"
              "<external name='body'/></apply-to>"));
  ASSERT_TRUE(wait_for<events::MessageContentUpdated>(2));
  EXPECT_EQ(session_.events().of<events::MessageContentUpdated>().back().message.id, "l2");
  EXPECT_NE(q("SELECT media_meta FROM messages WHERE" + account_filter() + "AND uid = 'l2'")
                .find("Hallo"),
            std::string::npos);
  // Neither the caption nor the translation is a message of its own.
  for (const auto& message : session_.events().of<events::MessageReceived>()) {
    EXPECT_NE(message.message.id, "cap1");
    EXPECT_NE(message.message.id, "t1");
  }
}

// A room message that answers one of the user's own messages is announced as a reply to the
// user; one that answers someone else's is not.
TEST_F(PhaseTest, RoomRepliesToOwnMessagesAreMarked) {
  const std::string room = "hall@muc.example";
  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, sender, msg_type)"
      " VALUES ('" +
      own_ + "', 'mine1', '" + room + "', 5, 1, 'question', 'me', 'Text'), ('" + own_ +
      "', 'theirs1', '" + room + "', 6, 0, 'other', 'bob', 'Text')");
  const auto reply = [&](const std::string& id, const std::string& to) {
    return "<message xmlns='jabber:client' type='groupchat' from='" + room + "/alice' to='" + own_ +
           "/phone' id='" + id + "'><body>answer</body><reply xmlns='urn:xmpp:reply:0'" + " to='" +
           room + "/x' id='" + to + "'/><stanza-id xmlns='urn:xmpp:sid:0' by='" + room +
           "' id='s-" + id + "'/></message>";
  };
  inject(reply("r1", "mine1"));
  inject(reply("r2", "theirs1"));
  ASSERT_TRUE(wait_for<events::MessageReceived>(2));
  const auto received = session_.events().of<events::MessageReceived>();
  EXPECT_EQ(received[0].message.id, "r1");
  EXPECT_TRUE(received[0].message.is_reply_to_me);
  EXPECT_EQ(received[1].message.id, "r2");
  EXPECT_FALSE(received[1].message.is_reply_to_me);
}

// A message is announced with its sender's stored avatar; one from a sender without an avatar
// with none.
TEST_F(PhaseTest, MessagesCarryTheSendersPhoto) {
  exec(
      "INSERT OR REPLACE INTO avatars (hash, mime, data) VALUES ('h-lee', 'image/png',"
      " x'89504e47')");
  exec("INSERT OR REPLACE INTO entity_avatar (account, jid, hash) VALUES ('" + own_ +
       "', 'lee@y.example', 'h-lee')");
  inject(chat("lee@y.example/phone", "p1", "<body>with a face</body>"));
  inject(chat("max@y.example/phone", "p2", "<body>without</body>"));
  ASSERT_TRUE(wait_for<events::MessageReceived>(2));
  const auto received = session_.events().of<events::MessageReceived>();
  EXPECT_EQ(received[0].message.id, "p1");
  EXPECT_TRUE(received[0].message.sender_photo.starts_with("file://"))
      << received[0].message.sender_photo;
  EXPECT_EQ(received[1].message.sender_photo, "");
}

// The sender's photo is the original image file; a room occupant's image is queued for centring
// only while the user wants occupant avatars centred, every other sender's always.
TEST_F(PhaseTest, OccupantPhotosAreQueuedForCentringOnlyWhenAsked) {
  namespace normalization = tessarin_data::db::avatar_normalization;
  auto [jobs_tx, jobs] = rt::mpsc::unbounded_channel<normalization::AvatarNormalizationJob>();
  ASSERT_TRUE(normalization::set_queue_sender(std::move(jobs_tx)));
  exec(
      "INSERT OR REPLACE INTO avatars (hash, mime, data) VALUES ('h-occ', 'image/png',"
      " x'89504e470d0a1a0a01'), ('h-con', 'image/png', x'89504e470d0a1a0a02')");
  exec("INSERT OR REPLACE INTO entity_avatar (account, jid, hash) VALUES ('" + own_ +
       "', 'club@muc.y/ann', 'h-occ'), ('" + own_ + "', 'con@y', 'h-con')");
  struct PhotoCase {
    std::string chat;
    std::string sender;
    std::string kind;
    bool centre_occupants;
    std::string queued;  // the hash of the job, empty: none
  };
  const PhotoCase kCases[] = {
      {"club@muc.y", "ann", "groupchat", false, ""},
      {"club@muc.y", "ann", "groupchat", true, "h-occ"},
      {"con@y", "con@y", "chat", false, "h-con"},
  };
  auto pool = rt::test_support::block_on(session_.executor(), tessarin_data::db::open());
  ASSERT_TRUE(pool);
  for (const PhotoCase& c : kCases) {
    SCOPED_TRACE(c.sender + (c.centre_occupants ? " centring occupants" : ""));
    tessarin_core::settings::set_normalize_muc_occupant_avatars(c.centre_occupants);
    tessarin_core::models::XmppMessage message{
        .id = "m", .chat_id = tessarin_core::models::ChatId::from_str(c.chat).value()};
    message.sender_id = tessarin_core::models::MessageSender::from_str(c.sender).value();
    message.kind = c.kind;
    rt::test_support::block_on(session_.executor(),
                               inbound::load_message_sender_photo(*pool, own_, message));
    EXPECT_TRUE(message.sender_photo.starts_with("file://")) << message.sender_photo;
    EXPECT_TRUE(message.sender_photo.find("/original/") != std::string::npos);
    auto job = jobs.try_receive();
    EXPECT_EQ(job ? job->hash : std::string(), c.queued);
  }
  tessarin_core::settings::set_normalize_muc_occupant_avatars(false);
}

// An attention request goes out ahead of its message, and only while the user wants them.
TEST_F(PhaseTest, AttentionRequestsAreAnnouncedWhenWanted) {
  const bool was = tessarin_core::settings::attention_enabled();
  const std::string peer = "kim@y.example";
  const std::string attention = "<attention xmlns='urn:xmpp:attention:0'/>";
  tessarin_core::settings::set_attention_enabled(false);
  inject(chat(peer + "/phone", "a1", "<body>psst</body>" + attention));
  tessarin_core::settings::set_attention_enabled(true);
  inject(chat(peer + "/phone", "a2", "<body>hey</body>" + attention));
  inject(chat(peer + "/phone", "a3", "<body>later</body>"));
  tessarin_core::settings::set_attention_enabled(was);
  ASSERT_TRUE(wait_for<events::MessageReceived>(3));
  std::vector<std::string> order;
  for (const auto& name : session_.events().names()) {
    if (name == "AttentionRequested" || name == "MessageReceived") order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"MessageReceived", "AttentionRequested",
                                             "MessageReceived", "MessageReceived"}));
  const auto attentions = session_.events().of<events::AttentionRequested>();
  ASSERT_EQ(attentions.size(), 1u);
  EXPECT_EQ(attentions[0].body, "hey");
}

// Stands in for the encryption glue: the `payload` text inside the OMEMO element becomes the
// body of the message, which goes back to the session with the carbon kind it came in.
class UnwrappingDecryptor final : public omemo::InboundDecryptor {
 public:
  rt::Task<void> decrypt_inbound_message(omemo::OmemoDecryptJob job) override {
    namespace message = tessarin_proto::engine::inbound::message;
    auto unwrapped = message::unwrap_carbon_with_delay(std::move(job.message), job.own_bare,
                                                       message::MessageProvenance::LiveDirect);
    xmpp::Element plain = std::move(unwrapped.message);
    std::string payload;
    std::erase_if(plain.nodes(), [&](const xmpp::Node& node) {
      const xmpp::Element* element = node.element();
      if (!element || !element->is("encrypted", "eu.siacs.conversations.axolotl")) return false;
      payload = element->child_text("payload", "eu.siacs.conversations.axolotl").value_or("");
      return true;
    });
    plain.append(xmpp::Element("body", "jabber:client").append_text(payload));
    ++decrypted;
    if (job.self_addr) {
      job.self_addr->do_send(
          messages::RouteDecryptedMessage{std::move(plain), unwrapped.provenance});
    }
    co_return;
  }

  std::atomic<int> decrypted{0};
};

class DecryptTest : public PipelineTest {
 protected:
  DecryptTest() : PipelineTest("decrypt@x.example") {}

  static std::string encrypted(const std::string& payload) {
    return "<encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='1'/><payload>" +
           payload + "</payload></encrypted>";
  }
};

TEST_F(DecryptTest, EncryptedMessagesAreRoutedOnceDecrypted) {
  base::log::ScopedLogCapture log;
  const std::string peer = "romeo@y.example";
  // No decryptor: the session cannot decrypt, and says so once.
  inject(chat(peer + "/phone", "e0", encrypted("unread")));
  EXPECT_EQ(std::ranges::count_if(log.lines(),
                                  [](const std::string& line) {
                                    return line.find(
                                               "OMEMO: received encrypted message but not"
                                               " connected") != std::string::npos;
                                  }),
            1);

  auto decryptor = std::make_shared<UnwrappingDecryptor>();
  // The decrypt jobs carry the session's OMEMO transport, which needs a live owner task queue.
  auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
  session_.on_actor([&, sender = sender](XmppActor& actor) {
    actor.conn.sender = sender;
    actor.omemo.decryptor = decryptor;
    actor.send_queues.own_echo_ids.insert("o-echo");
  });
  inject(chat(peer + "/phone", "e1", encrypted("secret")));
  // An encrypted copy of an own send from another device, as a sent carbon.
  inject("<message xmlns='jabber:client' from='" + own_ + "' to='" + own_ +
         "/phone' type='chat' id='c1'><sent xmlns='urn:xmpp:carbons:2'><forwarded"
         " xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' from='" +
         own_ + "/desk' to='" + peer + "' type='chat' id='e2'>" + encrypted("from the desk") +
         "</message></forwarded></sent></message>");
  // The echo of an own send from this device was not encrypted for it: dropped once.
  const std::string echo = chat(
      peer + "/phone", "e3", encrypted("echo") + "<origin-id xmlns='urn:xmpp:sid:0' id='o-echo'/>");
  inject(echo);
  EXPECT_EQ(
      session_.on_actor([](XmppActor& actor) { return actor.send_queues.own_echo_ids.size(); }),
      0u);
  inject(echo);
  ASSERT_TRUE(wait_until("SELECT uid || ':' || is_outgoing || ':' || body FROM messages WHERE" +
                             account_filter() + "ORDER BY uid",
                         "e1:0:secret|e2:1:from the desk|e3:0:echo"));
  EXPECT_EQ(decryptor->decrypted.load(), 3);
  EXPECT_EQ(q("SELECT DISTINCT chat_id FROM messages WHERE" + account_filter()), peer);
}

}  // namespace inbound_pipeline_test
}  // namespace
}  // namespace tessarin_session::actor
