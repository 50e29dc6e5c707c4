/*
 * Drives the message actions through a messaging harness whose scripted session records what it
 * receives and gives prepared answers. The first test compares the three answered actions with the
 * session's verdict, the second follows reactions to the session, and the third runs resends
 * against a real database table. Reactions and resends return nothing, so their tests wait for
 * recorded messages or events before checking results.
 */
#include "tessarin_app/commands/message_actions.hpp"

#include <gtest/gtest.h>

#include "tessarin_app/commands/messaging_test_support.hpp"
#include "tessarin_data/db/message_lookup.hpp"

namespace {
namespace message_actions_test {

namespace events = tessarin_proto::events;
namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::MessagingHarness;
using tessarin_core::controller::SimpleResponse;
using tessarin_core::models::ChatId;
using tessarin_core::models::EditTextMessagePayload;
using tessarin_core::models::XmppMessage;
using tessarin_session::actor::test_support::database;
using tessarin_session::actor::test_support::database_loop;
using tessarin_session::actor::test_support::query_texts;

constexpr const char* kActionsAccount = "alice@actions";

// The text must be a valid chat id, as the parse result is dereferenced unchecked.
ChatId chat_of(const char* text) {
  return *ChatId::from_str(text);
}

TEST(MessageActionCommands, CorrectionsRetractionsAndModerationsAnswerTheSessionsVerdict) {
  // In the first row the script would answer ok, yet failure is expected: without a session the
  // script is never asked. The other two rows pass the session's own answer through.
  const struct {
    bool session;
    SimpleResponse answer;
    bool success;
    std::string message;
  } cases[] = {
      {false, SimpleResponse::ok(), false, "XMPP actor unavailable"},
      {true, SimpleResponse::ok(), true, ""},
      {true, SimpleResponse::failure("not your message"), false, "not your message"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps the received list down to that case's three messages.
    MessagingHarness harness;
    if (c.session) harness.with_messaging_session();
    for (const char* name : {"EditTextMessage", "RetractMessage", "ModerateMessage"}) {
      harness.script().answer(name, c.answer);
    }
    const std::vector<EditTextMessagePayload> replies{
        harness
            .send(messages::EditTextMessageRequested{
                .chat_id = chat_of("bob@x"), .message_id = "m1", .text = "fixed"})
            .value(),
        harness
            .send(messages::RetractMessageRequested{
                .chat_id = chat_of("room@muc.x"), .message_id = "m2", .is_group = true})
            .value(),
        harness
            .send(messages::ModerateMessageRequested{.chat_id = chat_of("room@muc.x"),
                                                     .message_id = "m3"})
            .value(),
    };
    // In the same order as the replies above, so the index pairs each answer with the id it was
    // asked about.
    const char* ids[] = {"m1", "m2", "m3"};
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].success, c.success) << c.message;
      EXPECT_EQ(replies[i].message, c.message);
      EXPECT_EQ(replies[i].message_id, ids[i]);
    }
    EXPECT_EQ(replies[0].chat_id, chat_of("bob@x"));
    if (c.session) {
      // A moderation without a reason sends none.
      EXPECT_EQ(harness.script().received(),
                (std::vector<std::string>{"EditTextMessage m1 fixed", "RetractMessage m2 group",
                                          "ModerateMessage m3 -"}));
    }
  }
}

TEST(MessageActionCommands, ReactionsReachTheSessionAsComposedAndNeedOne) {
  MessagingHarness offline;
  // The presence request that follows waits for its answer, which gives the actor the chance to
  // handle this reaction before the events are checked at the end.
  offline.post(messages::SendReactionRequested{
      .chat_id = chat_of("bob@x"), .message_id = "m0", .emojis = {"x"}});
  (void)offline.send(messages::RequestSelfPresence{});

  MessagingHarness harness;
  harness.with_messaging_session();
  // The leading space, the repeated emoji and the empty string would expose trimming,
  // deduplication or filtering on the way to the session.
  harness.post(messages::SendReactionRequested{.chat_id = chat_of("room@muc.x"),
                                               .message_id = "m1",
                                               .emojis = {" 👍", "👍", ""},
                                               .is_group = true});
  // With no emojis at all the reaction must still be sent, not skipped as empty.
  harness.post(messages::SendReactionRequested{.chat_id = chat_of("bob@x"), .message_id = "m2"});
  ASSERT_TRUE(harness.script().wait_for("SendReaction m2"));
  ASSERT_TRUE(harness.script().wait_for("SendReaction m1"));
  auto reactions = harness.record().copy(harness.record().reactions);
  // Each reaction travels in its own task, so arrival order is not fixed. Sorting by target puts
  // m1 at index 0 and m2 at index 1.
  std::ranges::sort(reactions, {}, &tessarin_session::actor::messages::SendReaction::target);
  EXPECT_EQ(reactions[0].emojis, (std::vector<std::string>{" 👍", "👍", ""}));
  EXPECT_TRUE(reactions[0].is_group);
  EXPECT_EQ(reactions[0].chat, chat_of("room@muc.x"));
  EXPECT_TRUE(reactions[1].emojis.empty());
  EXPECT_TRUE(offline.events().names().empty());
}

// Stores an outgoing row with time 1000, then sets its status and 3 attempts directly in the
// table, so a requeued row differs from an untouched one in attempts and time. A failed assertion
// here leaves only this helper, not the calling test.
void store_outgoing(const std::string& uid, const std::string& origin, const std::string& stanza,
                    const std::string& status) {
  XmppMessage row{.id = uid,
                  .chat_id = chat_of("bob@resend"),
                  .origin_id = origin,
                  .stanza_id = stanza,
                  .text = "text " + uid,
                  .kind = "chat",
                  .timestamp_unix = 1000,
                  .is_outgoing = true};
  row.msg_type = tessarin_core::enums::MessageType::Text;
  auto stored = rt::test_support::block_on(
      database_loop().executor(),
      tessarin_data::db::message::insert_message(database(), kActionsAccount, row));
  ASSERT_TRUE(stored && *stored);
  tessarin_session::actor::test_support::exec("UPDATE messages SET send_status = '" + status +
                                              "', send_attempts = 3 WHERE uid = '" + uid + "'");
}

TEST(MessageActionCommands, AResendRequeuesOnlyAFailedOwnRowByAnyOfItsIds) {
  // One failed row for each way of naming a message: r-uid by its uid, r-own by its origin id,
  // r-server by its stanza id. The fourth row is already queued and must stay as it is.
  store_outgoing("r-uid", "", "", "Failed");
  store_outgoing("r-own", "r-origin", "", "Failed");
  store_outgoing("r-server", "", "r-stanza", "Failed");
  store_outgoing("r-queued", "", "", "Queued");
  MessagingHarness harness;
  harness.with_messaging_session();
  // Must match the account the rows were stored under, because the update filters on it.
  harness.set_account(kActionsAccount);
  harness.post(messages::ResendMessageRequested{.message_id = "r-queued"});
  for (const char* id : {"r-uid", "r-origin", "r-stanza"}) {
    harness.post(messages::ResendMessageRequested{.message_id = id});
  }
  // Four resends are posted but three echoes expected, as the queued row matches no update.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.events().of<events::LocalMessageQueued>().size() == 3; }));
  // Waited for separately because each task tells the session only after publishing its echo.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    const auto got = harness.script().received();
    return std::ranges::count(got, std::string("RetrySends")) == 3;
  }));
  // Each text reads status, attempts, and whether the time moved past 1000. A requeued row gives
  // Queued:0:1, while r-queued keeps its 3 attempts and old time and gives Queued:3:0.
  EXPECT_EQ(query_texts("SELECT send_status || ':' || send_attempts || ':' || (ts > 1000) FROM "
                        "messages WHERE uid LIKE 'r-%' ORDER BY uid"),
            "Queued:0:1|Queued:3:0|Queued:0:1|Queued:0:1");  // r-own, r-queued, r-server, r-uid
  // The echo must show the row as it is after the update; one loaded earlier would still say
  // failed.
  for (const auto& echo : harness.events().of<events::LocalMessageQueued>()) {
    EXPECT_EQ(echo.message.send_status, tessarin_core::enums::SendStatus::Queued);
    EXPECT_NE(echo.message.id, "r-queued");
  }
}

}  // namespace message_actions_test
}  // namespace
