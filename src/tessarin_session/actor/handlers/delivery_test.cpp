// Delivery tracking on real database files: a write the server's size limit refuses fails at
// once, a failed write is put back as one more attempt until the attempt limit fails it, a
// write without stream management confirms only a row still on its way, and an unreflected
// group send is put back and held for its room after 20 s on the runtime's paused clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace delivery_test {

using namespace std::chrono_literals;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_proto::events::MessageReceiptUpdated;
using tessarin_proto::events::MessageSendFailed;
using tessarin_proto::transport::TrackedSend;
using test_support::exec;
using test_support::query_texts;
using test_support::SessionHarness;
using ::testing::ElementsAre;

// Inserts an outgoing row that a write could have left behind: stream 's1', receipt 'None', and no
// send position or attempt time. The body "body <uid>" matches the text tracked() puts in the
// command. Arguments are pasted into the SQL as they are, so a quote in one would break the
// statement.
void pending_row(std::string_view account, std::string_view uid, std::string_view chat,
                 int attempts, std::string_view status = "Pending") {
  exec(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, read_receipt,"
      " sm_stream_id, send_attempts, msg_type, body, ts) VALUES ('{}', '{}', '{}', 1, '{}',"
      " 'None', 's1', {}, 'Text', 'body {}', 1)",
      account, uid, chat, status, attempts, uid));
}

// Joins the delivery columns into one text, so "Queued/1/1/None" reads as status, attempts,
// whether an attempt time is set, and receipt. The time is joined as a 0 or 1 test because a NULL
// operand would turn the whole joined text into NULL.
std::string row(std::string_view account, std::string_view uid) {
  return query_texts(fmt::format(
      "SELECT send_status || '/' || send_attempts || '/' || (last_send_attempt_at IS NOT NULL)"
      " || '/' || read_receipt FROM messages WHERE account = '{}' AND uid = '{}'",
      account, uid));
}

// Builds the message body from the uid, so a restored text names the send it came from. The group
// flag picks the branch in OutboundTransportSent that waits for a reflection instead of
// confirming. An invalid chat or id ends the test through value().
TrackedSend tracked(std::string_view account, std::string_view uid, std::string_view chat,
                    bool group = false) {
  return TrackedSend{
      .command = {.chat_id = ChatId::from_str(chat).value(),
                  .local_id = LocalMessageId::from_string(std::string(uid)).value(),
                  .account = std::string(account),
                  .content = {OutgoingMessageContent::Text{.text = "body " + std::string(uid)}},
                  .is_group = group},
      .account = std::string(account)};
}

// Reads the queue inside on_actor rather than from the test's own thread, and keeps the queue's
// order.
std::vector<std::string> offline_ids(SessionHarness& session) {
  return session.on_actor([](XmppActor& actor) {
    std::vector<std::string> ids;
    for (const auto& c : actor.send_queues.pending_sends) ids.push_back(c.local_id.str());
    return ids;
  });
}

TEST(Delivery, AWriteFailurePutsTheSendBackAsOneMoreAttemptUntilTheLimitAndASizeRefusalFails) {
  constexpr std::string_view kA = "fail@delivery.lit";
  constexpr std::string_view kChat = "peer@delivery.lit";
  pending_row(kA, "retry", kChat, 0);
  // Five earlier attempts put this row at the edge: the put-back counts a sixth and the status
  // turns to Failed, while "retry" goes from 0 to 1 and is queued again.
  pending_row(kA, "last", kChat, 5);
  pending_row(kA, "huge", kChat, 0);
  SessionHarness session;
  for (const char* uid : {"retry", "last"}) {
    ASSERT_TRUE(session.send(
        messages::OutboundTransportFailed{tracked(kA, uid, kChat), "xmpp owner task gone"}));
  }
  ASSERT_TRUE(session.send(messages::OutboundTransportFailed{
      tracked(kA, "huge", kChat), "stanza size 9000 bytes exceeds server limit 4096 bytes",
      /*too_large=*/true}));

  EXPECT_EQ(row(kA, "retry"), "Queued/1/1/None");
  EXPECT_EQ(row(kA, "last"), "Failed/6/1/None");
  // A size refusal goes through fail_if_pending and not bounce_send, so neither the attempt count
  // nor the attempt time changes.
  EXPECT_EQ(row(kA, "huge"), "Failed/0/0/None");
  // The handler returns before its push_back for a send that failed, so only the one put back
  // reaches the offline queue.
  EXPECT_THAT(offline_ids(session), ElementsAre("retry"));
  ASSERT_TRUE(session.wait_for_events(
      [](const auto& events) { return events.template of<MessageSendFailed>().size() == 2; }));
  std::vector<std::string> restored;
  for (const auto& e : session.events().of<MessageSendFailed>()) restored.push_back(e.restore_text);
  // The restored texts follow the order in which the failures were handled; the put-back of
  // "retry" publishes no failure.
  EXPECT_THAT(restored, ElementsAre("body last", "body huge"));
}

TEST(Delivery, AWriteWithoutStreamManagementConfirmsOnlyARowStillOnItsWay) {
  constexpr std::string_view kA = "plain@delivery.lit";
  constexpr std::string_view kChat = "peer@delivery.lit";
  pending_row(kA, "on-way", kChat, 0);
  pending_row(kA, "put-back", kChat, 0, "Queued");
  SessionHarness session;
  // The row already put back is reported first on purpose: a wrong receipt for it would be
  // published ahead of the one for "on-way" and show up in the final list.
  ASSERT_TRUE(session.send(messages::OutboundTransportSent{tracked(kA, "put-back", kChat)}));
  ASSERT_TRUE(session.send(messages::OutboundTransportSent{tracked(kA, "on-way", kChat)}));
  EXPECT_EQ(row(kA, "on-way"), "None/0/0/Sent");
  EXPECT_EQ(row(kA, "put-back"), "Queued/0/0/None");
  ASSERT_TRUE(session.wait_for_events(
      [](const auto& events) { return !events.template of<MessageReceiptUpdated>().empty(); }));
  std::vector<std::string> sent;
  for (const auto& e : session.events().of<MessageReceiptUpdated>()) {
    sent.push_back(e.update.message_id);
  }
  EXPECT_THAT(sent, ElementsAre("on-way"));
}

// The owner task reports a send's stream position and the server's acknowledgement on separate
// roads, so either may reach the session first.
TEST(Delivery, AnAcknowledgementConfirmsTheSendWhicheverOfItAndThePositionComesFirst) {
  constexpr std::string_view kChat = "peer@delivery.lit";
  const struct {
    const char* account;
    bool ack_first;
    std::string stream;  // of the session that is acknowledged
    // The send stands at position 3 of stream "s1". An h of 3 or 7 covers it and 2 does not; the 9
    // counts for stream "s2" and says nothing about "s1".
    std::uint32_t h;
    const char* expected;
  } cases[] = {
      {"position-first@delivery.lit", false, "s1", 3, "None/0/0/Sent"},
      {"ack-first@delivery.lit", true, "s1", 3, "None/0/0/Sent"},
      {"ack-beyond@delivery.lit", true, "s1", 7, "None/0/0/Sent"},
      {"ack-short@delivery.lit", true, "s1", 2, "Pending/0/0/None"},
      {"other-stream@delivery.lit", true, "s2", 9, "Pending/0/0/None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    pending_row(c.account, "m", kChat, 0);
    // A new harness per case gives a fresh event log, so the receipt count at the end belongs to
    // this case alone. The account differs per case too, which keeps the rows apart.
    SessionHarness session;
    session.on_actor([&](XmppActor& actor) {
      // The acknowledgement carries just a count, so the connected session has to supply the
      // stream it belongs to.
      actor.set_state(ConnectionState{
          ConnectionState::Connected{ConnectedSession{.bare_jid = c.account,
                                                      .full_jid = std::string(c.account) + "/phone",
                                                      .sm_stream_id = c.stream}}});
    });
    const auto position = [&] {
      return session.send(messages::OutboundStanzaSequenced{
          tracked(c.account, "m", kChat), tessarin_core::enums::SmPosition{"s1", 3}});
    };
    const auto acknowledgement = [&] {
      return session.send(messages::XmppInboundEvent{xmpp::stream::SmAck{.h = c.h}});
    };
    if (c.ack_first) {
      ASSERT_TRUE(acknowledgement());
      ASSERT_TRUE(position());
    } else {
      ASSERT_TRUE(position());
      ASSERT_TRUE(acknowledgement());
    }
    // Held as a std::string so that the comparison below is by content; two const char pointers
    // would be compared by address.
    const std::string confirmed = "None/0/0/Sent";
    if (c.expected != confirmed) {
      EXPECT_EQ(row(c.account, "m"), c.expected);
      continue;
    }
    // Polled rather than read once, so the check does not depend on the confirming write being
    // finished when send returns.
    ASSERT_TRUE(rt::test_support::eventually([&] { return row(c.account, "m") == confirmed; }));
    ASSERT_TRUE(session.wait_for_events(
        [](const auto& events) { return !events.template of<MessageReceiptUpdated>().empty(); }));
    // Both the acknowledgement and the recorded position can lead to a confirmation, yet one
    // receipt may go out.
    EXPECT_EQ(session.events().of<MessageReceiptUpdated>().size(), 1u);
  }
}

TEST(Delivery, AnUnreflectedGroupSendIsPutBackAndHeldForItsRoomAfter20s) {
  base::log::ScopedLogCapture logs;
  constexpr std::string_view kA = "group@delivery.lit";
  constexpr std::string_view kRoom = "hall@rooms.delivery.lit";
  pending_row(kA, "lost", kRoom, 0);
  pending_row(kA, "seen", kRoom, 0);
  // Made before the harness, so that sleeps the session starts fall under the paused clock.
  rt::test_support::PausedClock clock;
  SessionHarness session;
  // An empty round trip to the actor: timers it sets while starting are then part of the count
  // taken next.
  session.on_actor([](XmppActor&) {});
  const std::size_t armed = clock.sleepers();
  ASSERT_TRUE(session.send(messages::OutboundTransportSent{tracked(kA, "lost", kRoom, true)}));
  ASSERT_TRUE(session.send(messages::OutboundTransportSent{tracked(kA, "seen", kRoom, true)}));
  // Both 20 s sleeps must be registered before the clock moves. One that began after the advance
  // would count its 20 s from the later time and not wake in this test.
  ASSERT_TRUE(clock.wait_for_sleepers(armed + 2));
  EXPECT_EQ(row(kA, "lost"), "Pending/0/0/None");
  // The room reflects one of them meanwhile.
  exec("UPDATE messages SET send_status = 'None' WHERE uid = 'seen'");

  clock.advance(20s);
  // Looks up the sends held under the room's JID and gives an empty list when the room has no
  // entry.
  auto held = [&] {
    return session.on_actor([&](XmppActor& a) {
      std::vector<std::string> ids;
      if (auto it = a.muc.queued_room_sends().find(std::string(kRoom));
          it != a.muc.queued_room_sends().end()) {
        for (const auto& c : it->second) ids.push_back(c.local_id.str());
      }
      return ids;
    });
  };
  ASSERT_TRUE(rt::test_support::eventually([&] { return !held().empty(); }));
  EXPECT_THAT(held(), ElementsAre("lost"));
  EXPECT_TRUE(
      logs.contains("group send confirm timeout chat=hall@rooms.delivery.lit temp_id=lost "
                    "account=group@delivery.lit"));
  // The confirm timeout is not counted as an attempt: the count stays 0 and no attempt time is
  // set, unlike the put-back after a failed write.
  EXPECT_EQ(row(kA, "lost"), "Queued/0/0/None");
  // The receipt is still None because the simulated reflection changed just the status;
  // requeue_if_pending then found no Pending row, so this send was neither recovered nor logged.
  EXPECT_EQ(row(kA, "seen"), "None/0/0/None");
  EXPECT_FALSE(logs.contains("temp_id=seen"));
}

}  // namespace delivery_test
}  // namespace
}  // namespace tessarin_session::actor
