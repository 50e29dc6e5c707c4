// Stream events on real database files: acknowledgements applied to the tracked sends, the
// online session flags of the stored chats, and an Online that resumes a stream (the replay
// held until the acknowledgement and the room seeding) or binds it fresh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/log_capture.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/bootstrap.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/handlers/online_flags.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"
#include "tessarin_session/session.hpp"
#include "xmpp/xep/0198_stream_management.hpp"

namespace tessarin_session::actor {
namespace {
namespace lifecycle_online_test {

using namespace std::chrono_literals;
using tessarin_proto::events::ChatUpdated;
using tessarin_proto::events::MessageReceiptUpdated;
using test_support::database;
using test_support::exec;
using test_support::query_int;
using test_support::SessionHarness;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using State = ConnectionState;

// Runs the session actor and its handlers against a real database and checks what they leave
// behind: rows read back by SQL, events on the bus, captured log lines and items queued for the
// owner task. The tests set the actor's state directly through on_actor, then feed it messages.
// Results of send are mostly checked straight afterwards, while posted messages and detached work
// are polled with eventually or wait_for_events. The tests share one database, so they keep to
// account names of their own, and a new test needs a fresh name too.
std::string query_text(const std::string& sql) {
  // The closure runs on the database loop while this thread blocks, which is why it may capture
  // sql by reference.
  auto value = rt::test_support::block_on(
      test_support::database_loop().executor(),
      database().run([&](SQLite::Database& db) -> base::Result<std::string> {
        SQLite::Statement query(db, sql);
        // A missing row and a null column get different marks, so a failed comparison shows which
        // of the two happened.
        if (!query.executeStep()) return std::string("<none>");
        if (query.getColumn(0).isNull()) return std::string("NULL");
        return query.getColumn(0).getString();
      }));
  // A failed statement throws, so it ends the test instead of passing for a column value.
  if (!value) throw std::runtime_error(value.error().to_string());
  return *value;
}

// One outgoing row: (uid, chat, status, receipt, stream, seq).
void insert_send(std::string_view account, std::string_view uid, std::string_view chat,
                 std::string_view status, std::string_view receipt, std::string_view stream,
                 std::string_view seq, std::int64_t ts) {
  // The stream and seq arguments go into the SQL unquoted, so that NULL can be passed for a send
  // without a position. A real stream name therefore has to bring its own quotes, as in 's1' with
  // the quote marks included.
  exec(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, read_receipt, "
      "sm_stream_id, sm_seq, msg_type, body, ts) VALUES ('{}', '{}', '{}', 1, '{}', '{}', {}, {}, "
      "'Text', 'body of {}', {})",
      account, uid, chat, status, receipt, stream, seq, uid, ts));
}

// Folds a send into one string, so m1 with stream s1 and position 1 starts as "Pending/None/s1/1".
// The stream columns need COALESCE because joining a NULL with || would turn the whole string into
// NULL.
std::string row(std::string_view account, std::string_view uid) {
  return query_text(fmt::format(
      "SELECT send_status || '/' || read_receipt || '/' || COALESCE(sm_stream_id, 'NULL') || '/' "
      "|| COALESCE(sm_seq, 'NULL') FROM messages WHERE account = '{}' AND uid = '{}'",
      account, uid));
}

// Takes the events that have arrived so far, so callers must wait for the expected number first.
// The receipt check sits in the loop and fails the calling test if an event reports something
// other than Sent.
std::vector<std::string> confirmed_ids(const SessionHarness& session) {
  std::vector<std::string> ids;
  for (const auto& e : session.events().of<MessageReceiptUpdated>()) {
    EXPECT_EQ(e.update.read_receipt, tessarin_core::enums::ReadReceipt::Sent);
    ids.push_back(e.update.message_id);
  }
  return ids;
}

// With h=2 on stream s1, positions 1 and 2 of that account are covered and position 3 is not. The
// rows below differ from m1 in one respect or another, to show what the acknowledgement must
// match: account, stream, position and kind of chat.
TEST(ApplySmAck, ConfirmsTheStreamsSendsUpToHAndRequeuesTheLostOnesOnlyOnResume) {
  base::log::ScopedLogCapture logs;
  constexpr std::string_view kA = "ack-a@capulet.lit";
  // The room is stored as a group chat so that g1 counts as a room message. An acknowledgement
  // does not confirm such a send: it loses its stream position but stays Pending, and no receipt
  // event is published for it.
  exec(fmt::format("INSERT INTO chats (account, id, is_group) VALUES ('{}', 'room@chat.lit', 1)",
                   kA));
  insert_send(kA, "m1", "romeo@montague.lit", "Pending", "None", "'s1'", "1", 10);
  // This receipt is already ahead of the acknowledgement. Confirming the send must end its Pending
  // status without lowering Delivered to Sent.
  insert_send(kA, "m2", "romeo@montague.lit", "Pending", "Delivered", "'s1'", "2", 11);
  insert_send(kA, "g1", "room@chat.lit", "Pending", "None", "'s1'", "2", 12);
  insert_send(kA, "m3", "romeo@montague.lit", "Pending", "None", "'s1'", "3", 13);
  // Position 1 lies below h=2, so the stream name s0 is what keeps this row out of the update.
  insert_send(kA, "old", "romeo@montague.lit", "Pending", "None", "'s0'", "1", 5);
  // This send waits in the queue and has no stream position. It is the second of the "2 send(s)"
  // in the resume log line at the end, next to the requeued m3.
  insert_send(kA, "queued", "nurse@capulet.lit", "Queued", "None", "NULL", "NULL", 1);
  // Same uid, stream and position as m1, so the account is all that tells the two rows apart.
  insert_send("ack-b@capulet.lit", "m1", "romeo@montague.lit", "Pending", "None", "'s1'", "1", 10);

  SessionHarness session;
  ASSERT_TRUE(session.send(messages::ApplySmAck{
      .account = std::string(kA), .sm_stream_id = "s1", .h = 2, .from_resumption = false}));
  EXPECT_EQ(row(kA, "m1"), "None/Sent/s1/1");
  EXPECT_EQ(row(kA, "m2"), "None/Delivered/s1/2");
  EXPECT_EQ(row(kA, "g1"), "Pending/None/NULL/NULL");
  EXPECT_EQ(row(kA, "m3"), "Pending/None/s1/3");
  EXPECT_EQ(row(kA, "old"), "Pending/None/s0/1");
  EXPECT_EQ(row("ack-b@capulet.lit", "m1"), "Pending/None/s1/1");
  // Two events are due, for m1 and m2. The room message and the uncovered sends add none.
  ASSERT_TRUE(session.wait_for_events(
      [](const auto& events) { return events.template of<MessageReceiptUpdated>().size() == 2; }));
  EXPECT_THAT(confirmed_ids(session), UnorderedElementsAre("m1", "m2"));
  // On a running stream, a position above h may still be on its way, so m3 is neither requeued nor
  // reported as lost.
  EXPECT_FALSE(logs.contains("were never handled"));

  // After a resumption the server said it had 2: the third was never handled.
  ASSERT_TRUE(session.send(messages::ApplySmAck{
      .account = std::string(kA), .sm_stream_id = "s1", .h = 2, .from_resumption = true}));
  // Position 3 is above h=2, so the send goes back to Queued. Its old stream and position stay in
  // the row.
  EXPECT_EQ(row(kA, "m3"), "Queued/None/s1/3");
  // The first acknowledgement cleared the stream name of g1, so this pass over s1 no longer finds
  // it, and it is not sent a second time.
  EXPECT_EQ(row(kA, "g1"), "Pending/None/NULL/NULL");
  EXPECT_EQ(row(kA, "old"), "Pending/None/s0/1");
  // Every queued text send of the account is sent again, not only the one just requeued.
  EXPECT_TRUE(logs.contains("resume: 2 send(s) above h=2 were never handled; resending"));
}

TEST(ApplySmAck, ConfirmsEverySendOfABurstWhoseAcknowledgementRacesItsPosition) {
  // Each send's position is reported just before the server's acknowledgement of it arrives, as
  // for the last send of a burst: no later acknowledgement would confirm a row passed by.
  constexpr std::string_view kA = "ack-c@capulet.lit";
  constexpr std::uint32_t kSends = 20;
  SessionHarness session;
  // The actor is put into the connected state by hand, because the SmAck events below carry a
  // count but no stream name. The session supplies s1, which must equal the stream in the inserted
  // rows.
  session.on_actor([&](XmppActor& actor) {
    actor.set_state(State{State::Connected{ConnectedSession{.bare_jid = std::string(kA),
                                                            .full_jid = std::string(kA) + "/phone",
                                                            .sm_stream_id = "s1"}}});
  });
  for (std::uint32_t seq = 1; seq <= kSends; ++seq) {
    const std::string uid = fmt::format("burst-{}", seq);
    // The row starts with its stream but a NULL position. The number has to arrive through
    // OutboundStanzaSequenced before an acknowledgement can match it.
    insert_send(kA, uid, "romeo@montague.lit", "Pending", "None", "'s1'", "NULL", seq);
    tessarin_proto::transport::TrackedSend tracked{
        .command = {.chat_id =
                        tessarin_core::models::ChatId::from_str("romeo@montague.lit").value(),
                    .local_id = tessarin_core::controller::LocalMessageId::from_string(uid).value(),
                    .account = std::string(kA),
                    .content = {tessarin_core::controller::OutgoingMessageContent::Text{.text =
                                                                                            uid}}},
        .account = std::string(kA)};
    // Both messages are posted without waiting, so the acknowledgement can be handled while the
    // position is still being written. Using send here would serialise the two and hide the race.
    session.post(messages::OutboundStanzaSequenced{std::move(tracked), {"s1", seq}});
    session.post(messages::XmppInboundEvent{xmpp::stream::SmAck{.h = seq}});
  }
  // For the seventh send the row must settle at "None/Sent/s1/7", which takes both the position
  // and the confirmation. The check polls because nothing waited for the posted messages.
  for (std::uint32_t seq = 1; seq <= kSends; ++seq) {
    const std::string uid = fmt::format("burst-{}", seq);
    ASSERT_TRUE(rt::test_support::eventually([&] {
      return row(kA, uid) == fmt::format("None/Sent/s1/{}", seq);
    })) << row(kA, uid);
  }
}

class OnlineTest : public ::testing::Test {
 protected:
  // The network kind is process-wide, so the old value is kept and put back in TearDown. A usable
  // network is needed here because SuspendReconnect otherwise goes to Idle or Suspended, and the
  // forced reconnect test expects Connecting.
  void SetUp() override {
    kind_ = tessarin_core::network::current();
    tessarin_core::network::set(tessarin_core::network::NetworkKind::Unmetered);
  }
  void TearDown() override { tessarin_core::network::set(kind_); }

  // Builds the event with the fields these tests share and leaves the others at their defaults. A
  // JID that does not parse throws from value(), so a typing error in a test stops it here.
  static xmpp::stream::Online online(std::string_view bound, bool resumed, std::string stream) {
    xmpp::stream::Online event{.bound_jid = xmpp::Jid::parse(bound).value(), .resumed = resumed};
    event.sm_stream_id = std::move(stream);
    return event;
  }
  // Every item the session queued for the owner task so far.
  static std::vector<std::string> queued(
      rt::mpsc::Receiver<tessarin_proto::transport::OutboundItem>& outbound) {
    std::vector<std::string> items;
    // Reading takes the items off the channel, so a second call returns just what was queued since
    // the first. A caller that polls has to gather the results itself.
    while (auto item = outbound.try_receive()) {
      // Stanzas and nonzas are turned into text. Items of other kinds are taken off the channel
      // and left out of the result.
      if (auto* stanza =
              std::get_if<tessarin_proto::transport::OutboundItem::Stanza>(&item->value)) {
        items.push_back(stanza->stanza.to_string());
      } else if (auto* nonza =
                     std::get_if<tessarin_proto::transport::OutboundItem::Nonza>(&item->value)) {
        items.push_back(nonza->element.to_string());
      }
    }
    return items;
  }

 private:
  tessarin_core::network::NetworkKind kind_{};
};

// Calls the flag handler directly, with false for a stream that was not resumed. A fresh bind
// keeps no room membership, so flags from the former session must not survive it.
TEST_F(OnlineTest, FreshBindClearsTheChatsSessionFlags) {
  constexpr std::string_view kA = "flags-a@capulet.lit";
  exec(fmt::format(
      "INSERT INTO chats (account, id, is_group, muc_connected, muc_syncing, room_join_pending, "
      "archive_syncing) VALUES ('{0}', 'r1@chat.lit', 1, 1, 1, 1, 1), ('{0}', 'r2@chat.lit', 1, "
      "1, 0, 0, 0), ('other@capulet.lit', 'r1@chat.lit', 1, 1, 1, 1, 1)",
      kA));
  SessionHarness session;
  auto applied = rt::test_support::block_on(
      session.executor(),
      handlers::apply_online_session_flags(database(), session.bus(), std::string(kA), false));
  ASSERT_TRUE(applied) << applied.error().to_string();
  // The two rooms of this account start with 4 and 1 flags set, so the sum falls from 5 to 0.
  EXPECT_EQ(query_int(fmt::format("SELECT SUM(muc_connected + muc_syncing + room_join_pending + "
                                  "archive_syncing) FROM chats WHERE account = '{}'",
                                  kA)),
            0);
  // The same room under another account keeps its flag, which shows that the update is limited to
  // the account that came online.
  EXPECT_EQ(query_int("SELECT muc_connected FROM chats WHERE account = 'other@capulet.lit'"), 1);
}

// After a resumption the rooms are still joined on the server, so their connected flag stays. The
// four chats cover the cases: joined, already syncing, closed by the user, and not connected. The
// first two are marked or kept as syncing, the other two are left alone.
TEST_F(OnlineTest, AResumptionMarksTheRoomsStillJoinedAsSyncing) {
  constexpr std::string_view kA = "resume-a@capulet.lit";
  exec(fmt::format(
      "INSERT INTO chats (account, id, is_group, muc_connected, muc_syncing, closed, room_nick) "
      "VALUES ('{0}', 'joined@chat.lit', 1, 1, 0, 0, 'jules'), ('{0}', 'syncing@chat.lit', 1, 1, "
      "1, 0, NULL), ('{0}', 'closed@chat.lit', 1, 1, 0, 1, NULL), ('{0}', 'left@chat.lit', 1, 0, "
      "0, 0, NULL)",
      kA));
  // One bookmark has no chat row and the other names a room whose chat row has its own nickname.
  // Together they test which source of the nickname wins.
  exec(
      fmt::format("INSERT INTO bookmarks (account, room_jid, nick, autojoin) VALUES ('{0}', "
                  "'nochat@chat.lit', 'j', 1), ('{0}', 'joined@chat.lit', 'bm', 1)",
                  kA));
  SessionHarness session;
  auto applied = rt::test_support::block_on(
      session.executor(),
      handlers::apply_online_session_flags(database(), session.bus(), std::string(kA), true));
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(
      query_int(fmt::format(
          "SELECT muc_syncing FROM chats WHERE account = '{}' AND id = 'joined@chat.lit'", kA)),
      1);
  EXPECT_EQ(
      query_int(fmt::format(
          "SELECT muc_syncing FROM chats WHERE account = '{}' AND id = 'closed@chat.lit'", kA)),
      0);
  EXPECT_EQ(query_int(fmt::format(
                "SELECT muc_syncing FROM chats WHERE account = '{}' AND id = 'left@chat.lit'", kA)),
            0);
  // The events were accepted by the bus before the operation ended.
  std::vector<std::string> published;
  // The room that was already syncing is announced as well, which gives two events. The closed
  // room and the left one give none.
  ASSERT_TRUE(session.wait_for_events(
      [](const auto& events) { return events.template of<ChatUpdated>().size() == 2; }));
  for (const auto& e : session.events().of<ChatUpdated>()) published.push_back(e.chat.id.str());
  EXPECT_THAT(published, UnorderedElementsAre("joined@chat.lit", "syncing@chat.lit"));

  // The own nickname of each: the chat row's, else the bookmark's, else the local part.
  const auto rooms = rt::test_support::block_on(
      session.executor(), bootstrap::load_resume_autojoin_rooms(database(), std::string(kA)));
  // ElementsAre also checks the order, which is by room address. The joined room takes jules from
  // its chat row over bm from its bookmark, and rooms without either fall back to resume-a, the
  // local part of the account. The left room is missing, having neither a connection nor a
  // bookmark.
  EXPECT_THAT(rooms,
              ::testing::ElementsAre(
                  std::pair<const std::string, std::string>("closed@chat.lit", "resume-a"),
                  std::pair<const std::string, std::string>("joined@chat.lit", "jules"),
                  std::pair<const std::string, std::string>("nochat@chat.lit", "j"),
                  std::pair<const std::string, std::string>("syncing@chat.lit", "resume-a")));
}

TEST_F(OnlineTest, AResumedStreamReplaysUntilAcknowledgedAndSeeded) {
  base::log::ScopedLogCapture logs;
  constexpr std::string_view kBound = "replay-a@capulet.lit/phone";
  SessionHarness session;
  // The test holds the receiving end and so stands in for the owner task: whatever the session
  // sends can be read from outbound.
  auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
  session.on_actor([&](XmppActor& actor) {
    actor.conn.sender = sender;
    actor.owner_account = "replay-a@capulet.lit";
  });
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{online(kBound, true, "s9")}));
  EXPECT_TRUE(std::holds_alternative<State::Connected>(session.state().value));
  // The session asks for an acknowledgement right after resuming. The answer marks the end of the
  // stanzas the server replays.
  EXPECT_THAT(queued(outbound), ::testing::Contains(R"(<r xmlns="urn:xmpp:sm:3"/>)"));
  EXPECT_TRUE(logs.contains("post-connect liveness probe: skipped on SM resume"));

  // Stanzas that come meanwhile are counted; the acknowledgement ends the wait, and the replay
  // ends once the rooms are seeded (whichever comes last).
  ASSERT_TRUE(session.send(messages::InterceptInboundStanza{
      xmpp::Element::parse("<message xmlns='jabber:client'><body>b</body></message>").value()}));
  // This account has no rooms, so zero are seeded. Seeding runs apart from the event and is
  // therefore polled for.
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return logs.contains("resume replay: seeded 0"); }));
  // Seeding is done but the acknowledgement is still due, so the replay must stay open.
  EXPECT_TRUE(session.on_actor([](XmppActor& a) { return a.resume_replay.has_value(); }));
  // The count h=0 is enough, because the arrival of the answer ends the wait. The one replayed
  // element in the log is the message intercepted above.
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{xmpp::stream::SmAck{.h = 0}}));
  EXPECT_TRUE(
      logs.contains("resume replay: SM acknowledgement received after 1 replayed element(s)"));
  EXPECT_FALSE(session.on_actor([](XmppActor& a) { return a.resume_replay.has_value(); }));
  // A late failure of the request finds no replay.
  ASSERT_TRUE(session.send(
      messages::ResumeReplayRequestFailed{session.on_actor([](XmppActor& a) { return a.epoch; })}));
  EXPECT_FALSE(logs.contains("SM acknowledgement request failed"));
  EXPECT_TRUE(std::holds_alternative<State::Connected>(session.state().value));
}

// No sender is installed, so the acknowledgement request cannot go out. Without it the end of the
// replay would never be noticed, so the session gives up the resumed stream and connects anew.
TEST_F(OnlineTest, AResumptionWithoutStreamForcesAFreshConnection) {
  base::log::ScopedLogCapture logs;
  SessionHarness session;
  ASSERT_TRUE(
      session.send(messages::XmppInboundEvent{online("replay-b@capulet.lit/phone", true, "s1")}));
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return logs.contains(
        "resume replay: SM acknowledgement request failed; forcing fresh reconnect");
  }));
  // The forced reconnect skips the coalescing of recent connects.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return logs.contains("suspend resume: no saved profile to reconnect"); }));
  EXPECT_TRUE(std::holds_alternative<State::Connecting>(session.state().value));
  EXPECT_FALSE(session.on_actor([](XmppActor& a) { return a.resume_replay.has_value(); }));
}

// The bare address parses without error, so the event reaches the actor. The logs and the state
// are checked straight after send, which means the session is given up while the event is handled
// and not by a later task.
TEST_F(OnlineTest, AFreshBindWithoutResourceIsPoisonedAtOnce) {
  base::log::ScopedLogCapture logs;
  SessionHarness session;
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{online("nores@capulet.lit", false, "s1")}));
  EXPECT_TRUE(logs.contains("XMPP online: server bound nores@capulet.lit with no resource"));
  EXPECT_TRUE(logs.contains("bound JID has no resource; failing in-flight"));
  EXPECT_TRUE(std::holds_alternative<State::Connecting>(session.state().value));
}

TEST_F(OnlineTest, AFreshBindReplacesALiveSessionAndAnnouncesItself) {
  base::log::ScopedLogCapture logs;
  SessionHarness session;
  auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
  auto [waiter_tx, waiter_rx] = rt::oneshot::channel<ops::IqOutcome>();
  session.on_actor([&](XmppActor& actor) {
    // The earlier session is live but holds little more than its address, so the full address,
    // stream name and features found later must come from the new event.
    actor.set_state(State{State::Connected{ConnectedSession{.bare_jid = "fresh-a@capulet.lit"}}});
    actor.conn.sender = sender;
    // This waiter stands for a request of the earlier session. Its answer can no longer come, so
    // the bind has to end it with an error.
    actor.conn.register_waiter("old", std::move(waiter_tx), std::nullopt);
  });
  xmpp::stream::Online event = online("fresh-a@capulet.lit/phone", false, "s2");
  // Resumption was tried and the event still says resumed is false: the server turned it down and
  // bound a new stream.
  event.resume_attempted = true;
  event.features.others.push_back(xmpp::Element("csi", "urn:xmpp:csi:0"));
  event.features.others.push_back(xmpp::Element("ver", "urn:xmpp:features:rosterver"));
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{std::move(event)}));
  // The outcome is read without waiting, so it must have been delivered by the time send returned.
  EXPECT_EQ(waiter_rx.try_receive().value().error().to_string(), "iq cancelled: session_replaced");
  const State state = session.state();
  const auto* session_state = std::get_if<State::Connected>(&state.value);
  ASSERT_TRUE(session_state);
  // The event lists the csi and rosterver features but no stream management, hence sm is false
  // although a stream name is present. The two app_state values below must agree with these flags.
  EXPECT_EQ(session_state->session, (ConnectedSession{.bare_jid = "fresh-a@capulet.lit",
                                                      .full_jid = "fresh-a@capulet.lit/phone",
                                                      .sm_stream_id = "s2",
                                                      .sm = false,
                                                      .csi = true,
                                                      .rosterver = true}));
  EXPECT_EQ(test_support::query_int("SELECT value FROM app_state WHERE key = 'stream_csi'"), 1);
  EXPECT_EQ(test_support::query_int("SELECT value FROM app_state WHERE key = 'stream_sm'"), 0);

  // The liveness probe pings; the client state goes out before the presence; carbons are
  // asked for.
  std::vector<std::string> items;
  // Matches by prefix because the ids of the ping and carbons requests end in a part the test does
  // not know. It gives the index of the first match in items, or -1 if there is none.
  auto position = [&](std::string_view prefix) {
    auto it =
        std::ranges::find_if(items, [&](const auto& item) { return item.starts_with(prefix); });
    return it == items.end() ? -1 : static_cast<int>(it - items.begin());
  };
  // The loop adds to items on each poll because queued empties the channel. It stops once the
  // presence is there.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    for (auto& item : queued(outbound)) items.push_back(std::move(item));
    return position("<presence") >= 0;
  }));
  EXPECT_GE(position(R"(<iq xmlns="jabber:client" type="get" id="resume-ping-)"), 0);
  EXPECT_GE(position(R"(<iq xmlns="jabber:client" type="set" id="carbons-)"), 0);
  EXPECT_GE(position(R"(<active xmlns="urn:xmpp:csi:0"/>)"), 0);
  // The check above is needed for this one to mean something: a missing element has position -1,
  // which would also count as before the presence.
  EXPECT_LT(position(R"(<active xmlns="urn:xmpp:csi:0"/>)"), position("<presence"));
  EXPECT_TRUE(logs.contains("initial CSI client state -> active"));
  EXPECT_TRUE(logs.contains("MUC rejoin sweep: armed (every 45s)"));
}

TEST_F(OnlineTest, AFatalEndLatchesTheStopAndSaysWhyALoginFailed) {
  tessarin_core::settings::set_privacy_policy_agreed(true);
  tessarin_core::settings::set_analytics_collection_enabled(true);
  SessionHarness session;
  // An open session state makes session::current() true, so the later check can show that the
  // fatal end closed it.
  auto opened = rt::test_support::block_on(
      session.executor(), session::SessionState::open(
                              "end-a@capulet.lit", "end-a@capulet.lit/phone", session.address()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(session::current());

  // While connecting: the login failed, and says whether the credentials were refused.
  session.on_actor([](XmppActor& actor) {
    actor.set_state(State{State::Connecting{rt::now()}});
    actor.pending_credentials = PendingCredentials{"end-a@capulet.lit", "secret"};
  });
  const xmpp::stream::Error refused{.kind = xmpp::stream::Error::Kind::Authentication,
                                    .condition = "not-authorized"};
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{xmpp::stream::Disconnected{refused}}));
  ASSERT_TRUE(session.wait_for_events([](const auto& events) {
    return !events.template of<tessarin_proto::events::LoginFailed>().empty();
  }));
  const auto failed = session.events().of<tessarin_proto::events::LoginFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].credentials_rejected);
  EXPECT_EQ(failed[0].message, refused.message());
  EXPECT_EQ(session.state(), State{});
  EXPECT_FALSE(session::current());
  // The stop stays latched, and the credentials are dropped so that a refused login is not tried
  // again with them.
  session.on_actor([](XmppActor& actor) {
    EXPECT_TRUE(actor.fatal_stop);
    EXPECT_FALSE(actor.pending_credentials);
  });

  // An established stream: its account's room flags are reset, and no login failed.
  exec(
      "INSERT INTO chats (account, id, is_group, muc_connected) VALUES ('end-a@capulet.lit', "
      "'r@chat.lit', 1, 1)");
  // The same actor is set back to an established session, now without pending credentials, so a
  // further end must not be reported as a failed login.
  session.on_actor([](XmppActor& actor) {
    actor.set_state(State{State::Connected{ConnectedSession{.bare_jid = "end-a@capulet.lit"}}});
  });
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{
      xmpp::stream::Disconnected{{.kind = xmpp::stream::Error::Kind::Io}}}));
  EXPECT_EQ(query_int("SELECT muc_connected FROM chats WHERE account = 'end-a@capulet.lit'"), 0);
  // One event comes from each half of the test. The first has an empty address because no session
  // had been established, the second names the account that was online.
  ASSERT_TRUE(session.wait_for_events([](const auto& events) {
    return events.template of<tessarin_proto::events::ConnectionChanged>().size() == 2;
  }));
  const auto changes = session.events().of<tessarin_proto::events::ConnectionChanged>();
  EXPECT_EQ(changes[0].jid, "");
  EXPECT_EQ(changes[1].jid, "end-a@capulet.lit");
  EXPECT_FALSE(changes[1].connected);
  EXPECT_EQ(session.events().of<tessarin_proto::events::LoginFailed>().size(), 1u);
  // The diagnostic row is polled for because it may be written after the event was handled.
  ASSERT_TRUE(rt::test_support::eventually([] {
    return query_text(
               "SELECT reason FROM diagnostic_events WHERE account = 'end-a@capulet.lit' "
               "AND event = 'disconnected'") == "fatal";
  }));
}

}  // namespace lifecycle_online_test
}  // namespace
}  // namespace tessarin_session::actor
