// The routing of sends in the session actor on real database files: where each send goes for
// each state of the session, the bound of the own-echo ids, the order in which a flush of the
// offline queue holds and routes, and the take-back of a command handed back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "tessarin_core/network.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace send_routing_test {

using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_proto::transport::OutboundItem;
using test_support::exec;
using test_support::SessionHarness;
using ::testing::ElementsAre;
using State = ConnectionState;

// Records what reaches the send actor.
struct Enqueued {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return ids;
  }
};
// Takes the place of the real send actor behind a SendActorLink. It ignores the context messages
// and only notes the id of each enqueued send, in order of arrival, so a send routed to it never
// reaches the stream.
class SendActorStandIn : public rt::Actor<SendActorStandIn> {
 public:
  explicit SendActorStandIn(std::shared_ptr<Enqueued> record) : record_(std::move(record)) {}
  void handle(send_scheduler::SetSendContext, Context&) {}
  void handle(send_scheduler::ClearSendContext, Context&) {}
  void handle(send_scheduler::EnqueueSend m, Context&) {
    std::lock_guard lock(record_->mutex);
    record_->ids.push_back(m.command.local_id.str());
  }

 private:
  std::shared_ptr<Enqueued> record_;
};

// Both chat and id must parse, since value() is taken without a check. The account stays empty
// unless given, and the handler of RequeuePendingSend drops such a command at once.
SendMessageCommand command_to(std::string_view chat, std::string_view id, bool group,
                              std::string account = {}) {
  return SendMessageCommand{.chat_id = ChatId::from_str(chat).value(),
                            .local_id = LocalMessageId::from_string(std::string(id)).value(),
                            .account = std::move(account),
                            .content = {OutgoingMessageContent::Text{.text = "hi"}},
                            .is_group = group};
}

// Stream management is on and has a stream id, the pair that spawn_send expects when it builds the
// context of a send flow.
State connected_as(std::string_view own) {
  return State{State::Connected{ConnectedSession{.bare_jid = std::string(own),
                                                 .full_jid = std::string(own) + "/phone",
                                                 .sm_stream_id = "s1",
                                                 .sm = true}}};
}

// Where a send lands.
struct Landing {
  // Covers the two places where the session itself keeps a send, plus the nickname recorded for
  // the room. Sends that went to the send actor or onto the stream show up here as empty lists.
  std::vector<std::string> offline;
  std::vector<std::string> held_for_room;
  std::optional<std::string> room_nick;
  bool operator==(const Landing&) const = default;
};

// Reads the queues on the actor, so it cannot see them halfway through a handler's change.
Landing landing(SessionHarness& session, const std::string& room) {
  return session.on_actor([&](XmppActor& actor) {
    Landing l;
    for (const auto& c : actor.send_queues.pending_sends) l.offline.push_back(c.local_id.str());
    if (auto it = actor.muc.queued_room_sends().find(room);
        it != actor.muc.queued_room_sends().end()) {
      for (const auto& c : it->second) l.held_for_room.push_back(c.local_id.str());
    }
    l.room_nick = actor.muc.room_nick_cloned(room);
    return l;
  });
}

// Each row gets a fresh session but shares the database, and sends one message with the id "m".
// The row then checks all four destinations, so a send that landed in two places would fail as
// well.
TEST(SendRouting, EachSendGoesWhereTheSessionsStateSendsIt) {
  constexpr std::string_view kOwn = "route@sessions.lit";
  // One room is recorded as joined and one as not. The "unknown" room has no row at all, which the
  // handler must treat like the parted one.
  exec(
      "INSERT INTO chats (account, id, is_group, muc_connected) VALUES"
      " ('route@sessions.lit', 'joined@rooms.lit', 1, 1),"
      " ('route@sessions.lit', 'parted@rooms.lit', 1, 0)");
  // NoSender and Poisoned both keep the Connected state. The first lacks the sender, which the
  // SendMessage handler checks itself; the second has one, but its epoch is marked as poisoned, so
  // only connection_usable() turns the send away.
  enum class Session { Suspended, NoSender, Usable, Poisoned };
  struct Row {
    const char* name;
    Session state;
    bool send_actor;
    const char* chat;
    bool group;
    // "actor", "offline", "room", "wire" (the session's own send task).
    const char* lands;
  };
  // The first two rows have a send actor and still land offline, because the handler tests the
  // state before it routes. The last two have none, since route_send would prefer it and never ask
  // whether the connection is usable.
  const Row rows[] = {
      {"suspended", Session::Suspended, true, "juliet@sessions.lit", false, "offline"},
      {"no stream", Session::NoSender, true, "juliet@sessions.lit", false, "offline"},
      {"direct", Session::Usable, true, "juliet@sessions.lit", false, "actor"},
      {"joined room", Session::Usable, true, "joined@rooms.lit", true, "actor"},
      {"parted room", Session::Usable, true, "parted@rooms.lit", true, "room"},
      {"unknown room", Session::Usable, true, "unknown@rooms.lit", true, "room"},
      {"no send actor", Session::Usable, false, "juliet@sessions.lit", false, "wire"},
      {"poisoned", Session::Poisoned, false, "juliet@sessions.lit", false, "offline"},
  };
  // The "wire" row runs the real send flow, so the chat is set to plaintext and the test needs no
  // encryption keys.
  exec(
      "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES"
      " ('route@sessions.lit', 'juliet@sessions.lit', 'plaintext')");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionHarness session;
    auto record = std::make_shared<Enqueued>();
    auto stand_in = rt::start<SendActorStandIn>(session.executor(), record);
    if (row.send_actor) {
      ASSERT_TRUE(
          session.send(messages::SetSendActor{send_scheduler::SendActorLink::of(stand_in)}));
    }
    // The test keeps the receiving end and so sees each stanza that the session writes.
    auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
    session.on_actor([&](XmppActor& actor) {
      if (row.state != Session::NoSender) actor.conn.sender = sender;
      actor.set_state(row.state == Session::Suspended ? State{State::Suspended{false}}
                                                      : connected_as(kOwn));
      if (row.state == Session::Poisoned) actor.poisoned_epoch = actor.epoch;
    });
    // The row must be stored before the command goes out. It has the same uid as the command's
    // local id.
    if (std::string_view(row.lands) == "wire") {
      // The in-actor path sends the stored row itself.
      exec(
          "INSERT OR REPLACE INTO messages (account, uid, chat_id, is_outgoing, send_status,"
          " msg_type, body, ts) VALUES ('route@sessions.lit', 'm', 'juliet@sessions.lit', 1,"
          " 'Queued', 'Text', 'hi', 1)");
    }
    // The reply is a success for every destination: holding a send back is not an error to the
    // caller.
    auto reply = session.send(messages::SendMessage{command_to(row.chat, "m", row.group)});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success);

    const std::string lands = row.lands;
    // Routing comes before the reply in the handler, so the queues are settled by now and need no
    // polling.
    Landing found = landing(session, row.chat);
    EXPECT_EQ(found.offline,
              lands == "offline" ? std::vector<std::string>{"m"} : std::vector<std::string>{});
    EXPECT_EQ(found.held_for_room,
              lands == "room" ? std::vector<std::string>{"m"} : std::vector<std::string>{});
    // A held group send records the nickname its room's recovery uses.
    if (lands == "room") {
      EXPECT_EQ(found.room_nick, "route");
    }
    if (lands == "actor") {
      // The send actor is handed the command without waiting for it, so the record may fill only
      // after the reply.
      ASSERT_TRUE(rt::test_support::eventually([&] { return !record->taken().empty(); }));
      EXPECT_THAT(record->taken(), ElementsAre("m"));
    }
    if (lands == "wire") {
      // The flow runs as a detached task, hence the wait. The stanza carries the local id as its
      // own id.
      auto item = outbound.blocking_receive_for(std::chrono::seconds(20));
      ASSERT_TRUE(item);
      EXPECT_EQ(std::get<OutboundItem::Stanza>(item->value).stanza.attr("id"), "m");
    } else {
      EXPECT_FALSE(outbound.try_receive());
    }
  }
}

// The limit is tested before the insert. With 256 ids present, 256 > 256 is false and "x1" makes
// 257; for "x2", 257 > 256 empties the set first and leaves "x2" alone.
TEST(SendRouting, OwnEchoIdsAreEmptiedOnlyOnceTheyHoldMoreThan256) {
  SessionHarness session;
  auto record = std::make_shared<Enqueued>();
  auto stand_in = rt::start<SendActorStandIn>(session.executor(), record);
  ASSERT_TRUE(session.send(messages::SetSendActor{send_scheduler::SendActorLink::of(stand_in)}));
  auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
  session.on_actor([&](XmppActor& actor) {
    actor.conn.sender = sender;
    actor.set_state(connected_as("echo@sessions.lit"));
    for (int i = 0; i < 256; ++i) actor.send_queues.own_echo_ids.insert("id-" + std::to_string(i));
  });
  auto ids = [&] {
    return session.on_actor([](XmppActor& a) { return a.send_queues.own_echo_ids; });
  };
  ASSERT_TRUE(session.send(messages::SendMessage{command_to("juliet@sessions.lit", "x1", false)}));
  EXPECT_EQ(ids().size(), 257u);
  ASSERT_TRUE(session.send(messages::SendMessage{command_to("juliet@sessions.lit", "x2", false)}));
  EXPECT_EQ(ids(), std::unordered_set<std::string>{"x2"});
}

// The queue starts as to-b, to-x, to-a. Room b is not joined, so to-b is held; to-x and to-a are
// kept and then routed in their old order.
TEST(SendRouting, AFlushHoldsTheUnjoinedRoomsSendsBeforeRoutingTheOthersInOrder) {
  constexpr std::string_view kOwn = "flush@sessions.lit";
  exec(
      "INSERT INTO chats (account, id, is_group, muc_connected) VALUES"
      " ('flush@sessions.lit', 'a@rooms.lit', 1, 1), ('flush@sessions.lit', 'b@rooms.lit', 1, 0)");
  SessionHarness session;
  auto record = std::make_shared<Enqueued>();
  auto stand_in = rt::start<SendActorStandIn>(session.executor(), record);
  ASSERT_TRUE(session.send(messages::SetSendActor{send_scheduler::SendActorLink::of(stand_in)}));
  auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
  session.on_actor([&](XmppActor& actor) {
    actor.conn.sender = sender;
    actor.set_state(connected_as(kOwn));
    actor.send_queues.pending_sends = {command_to("b@rooms.lit", "to-b", true),
                                       command_to("x@sessions.lit", "to-x", false),
                                       command_to("a@rooms.lit", "to-a", true)};
  });
  // A live session coming back from a suspension flushes the offline queue: the joined rooms
  // are read from the database.
  const auto network = tessarin_core::network::current();
  tessarin_core::network::set(tessarin_core::network::NetworkKind::Unmetered);
  ASSERT_TRUE(session.send(messages::SuspendReconnect{}));
  // The network kind lives outside the session, so it is put back as soon as the message is
  // answered and does not leak into other tests.
  tessarin_core::network::set(network);
  // The flush reads the joined rooms in a detached task and comes back to the actor as a message,
  // so the two sends arrive some time later.
  ASSERT_TRUE(rt::test_support::eventually([&] { return record->taken().size() == 2; }));
  EXPECT_THAT(record->taken(), ElementsAre("to-x", "to-a"));
  // Needs no polling: the handler holds the unjoined rooms' sends before it routes the first of
  // the others, which have already been seen.
  EXPECT_THAT(landing(session, "b@rooms.lit").held_for_room, ElementsAre("to-b"));
}

// The stored status decides. "was-pending" is changed from Pending to Queued and its command is
// kept; "was-queued" does not change, so its command is dropped and cannot be queued twice.
TEST(SendRouting, AHandedBackCommandIsKeptOnlyWhileItsRowWasPending) {
  exec(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, msg_type, body, ts)"
      " VALUES ('back@sessions.lit', 'was-pending', 'juliet@sessions.lit', 1, 'Pending', 'Text',"
      " 'a', 1), ('back@sessions.lit', 'was-queued', 'juliet@sessions.lit', 1, 'Queued', 'Text',"
      " 'b', 2)");
  SessionHarness session;
  for (const char* id : {"was-pending", "was-queued"}) {
    ASSERT_TRUE(session.send(messages::RequeuePendingSend{
        command_to("juliet@sessions.lit", id, false, "back@sessions.lit")}));
  }
  // No account: dropped without a look at the database.
  ASSERT_TRUE(session.send(
      messages::RequeuePendingSend{command_to("juliet@sessions.lit", "was-pending", false)}));
  // Three commands went in and one stays. The command without an account reuses the id
  // "was-pending", so if it were kept the id would appear twice.
  EXPECT_THAT(landing(session, "").offline, ElementsAre("was-pending"));
  EXPECT_EQ(test_support::query_texts("SELECT send_status FROM messages WHERE account ="
                                      " 'back@sessions.lit' ORDER BY ts"),
            "Queued|Queued");
}

}  // namespace send_routing_test
}  // namespace
}  // namespace tessarin_session::actor
