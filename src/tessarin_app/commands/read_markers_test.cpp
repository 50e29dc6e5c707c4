/*
 * Posts read and notification commands to a command actor and looks at what reaches the recorded
 * session, the event bus, the log and the database. The commands have no answer, so each test that
 * posts one waits for a visible effect before it compares. The rows stay in a shared database
 * under one account, which is why the tests use separate chats and remove the flags they set.
 */
#include "tessarin_app/commands/read_markers.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/messaging_test_support.hpp"
#include "tessarin_data/db/message_lookup.hpp"

namespace {
namespace read_markers_test {

namespace events = tessarin_proto::events;
namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::MessagingHarness;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;
using tessarin_session::actor::test_support::database;
using tessarin_session::actor::test_support::database_loop;
using tessarin_session::actor::test_support::exec;
using tessarin_session::actor::test_support::query_int;

constexpr const char* kMarksAccount = "alice@marks";

// Dereferences the parse result unchecked, so it is meant for literals that are known to be valid
// chat ids.
ChatId marked_chat(const char* text) {
  return *ChatId::from_str(text);
}

// Stores a message from bob@marks whose text is "text " plus its uid, which lets a test tell from
// a quote which row was loaded. `feedback` marks a row as client feedback instead of a real
// message.
void store_received(const char* chat, const char* uid, std::int64_t ts, bool feedback = false,
                    std::string kind = "chat") {
  XmppMessage row{.id = uid,
                  .chat_id = marked_chat(chat),
                  .sender_id = *tessarin_core::models::MessageSender::from_str("bob@marks"),
                  .sender_name = "Bob",
                  .text = std::string("text ") + uid,
                  .kind = std::move(kind),
                  .timestamp_unix = ts,
                  .is_client_feedback = feedback};
  row.msg_type = tessarin_core::enums::MessageType::Text;
  // Waits for the insert, so the row is there before the test posts a command that searches for
  // it.
  auto stored = rt::test_support::block_on(
      database_loop().executor(),
      tessarin_data::db::message::insert_message(database(), kMarksAccount, row));
  // ASSERT_TRUE returns from this helper only; the calling test is marked as failed but runs on.
  ASSERT_TRUE(stored && *stored) << uid;
}

// Gives each recorded marker as "account chat message-id" in recorded order, so one comparison
// covers content, order and count.
std::vector<std::string> markers_of(MessagingHarness& harness) {
  std::vector<std::string> found;
  for (const auto& m : harness.record().copy(harness.record().markers)) {
    found.push_back(m.account + " " + m.chat.str() + " " + m.message_id);
  }
  return found;
}

TEST(ReadMarkerCommands, TheSeenMessageOrTheChatsNewestRealMessageIsMarked) {
  store_received("bob@marks", "mk-1", 100);
  store_received("bob@marks", "mk-2", 200);
  // The newest row by time is client feedback, so marking the whole chat has to choose mk-2 at 200
  // and not mk-3 at 300.
  store_received("bob@marks", "mk-3", 300, true);
  MessagingHarness harness;
  harness.with_messaging_session();
  harness.set_account(kMarksAccount);
  // This command has no message id and must send nothing. If it were taken as "newest", an
  // additional mk-2 marker would break the exact list at the end.
  harness.post(messages::MarkMessagesAsRead{.chat_id = marked_chat("bob@marks")});
  harness.post(
      messages::MarkMessagesAsRead{.chat_id = marked_chat("bob@marks"), .message_id = "mk-1"});
  // Waiting before the next command fixes the order of the two markers, since each command runs in
  // a spawned task of its own.
  ASSERT_TRUE(harness.script().wait_for("MarkDisplayed bob@marks mk-1"));
  harness.post(messages::MarkChatRead{.chat_id = marked_chat("bob@marks")});
  ASSERT_TRUE(harness.script().wait_for("MarkDisplayed bob@marks mk-2"));
  EXPECT_EQ(markers_of(harness),
            (std::vector<std::string>{"alice@marks bob@marks mk-1", "alice@marks bob@marks mk-2"}));
}

TEST(ReadMarkerCommands, WithoutAnyAccountNothingIsMarkedAndTheDropIsLogged) {
  // Closes the fallback to the stored active account, so an empty actor account leaves nothing to
  // act for, whatever app_state holds besides.
  exec("INSERT OR REPLACE INTO app_state (key, value) VALUES ('explicit_logout', '1')");
  MessagingHarness harness;
  harness.with_messaging_session();
  harness.set_account("");
  auto& log = base::log::LogCapture::instance();
  harness.post(messages::MarkChatRead{.chat_id = marked_chat("bob@nobody")});
  // The log line is the only sign of the drop. Once it is there the task has read the logout flag,
  // so the flag can be removed for the tests that follow.
  EXPECT_TRUE(rt::test_support::eventually([&] {
    return log.contains("mark displayed: no account available; dropping chat=bob@nobody");
  }));
  exec("DELETE FROM app_state WHERE key = 'explicit_logout'");
  EXPECT_TRUE(harness.record().copy(harness.record().markers).empty());
}

TEST(ReadMarkerCommands, ANotificationReplyQuotesTheMessageSendsAGroupTextAndMarksItRead) {
  // The is_group column of this row is what makes the reply a group message; the command itself
  // does not say so.
  exec("INSERT INTO chats (id, account, name, is_group) VALUES ('room@muc.marks', '" +
       std::string(kMarksAccount) + "', 'Room', 1)");
  store_received("room@muc.marks", "nr-1", 100, false, "groupchat");
  MessagingHarness harness;
  harness.with_messaging_session();
  harness.set_account(kMarksAccount);
  harness.post(messages::NotificationReplyRequested{.chat_id = marked_chat("room@muc.marks"),
                                                    .message_id = "nr-1",
                                                    .text = "  thanks\n",
                                                    .account = kMarksAccount});
  ASSERT_TRUE(harness.script().wait_for("MarkDisplayed room@muc.marks nr-1"));
  // The marker and the send are recorded separately, so having seen the marker does not replace
  // waiting for the send.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.record().copy(harness.record().sends).size() == 1; }));
  const auto sent = harness.record().copy(harness.record().sends)[0];
  EXPECT_TRUE(sent.is_group);
  EXPECT_EQ(sent.account, kMarksAccount);
  EXPECT_TRUE(sent.local_id.str().starts_with("local-notify-"));
  EXPECT_EQ(sent.content.text(), "thanks");
  EXPECT_EQ(sent.reply.id, "nr-1");
  // The command carried only the message id; the quoted text and the sender come from the stored
  // row.
  EXPECT_EQ(sent.reply.text, "text nr-1");
  EXPECT_EQ(sent.reply.sender, "Bob");
  EXPECT_TRUE(harness.script().wait_for("SuspendReconnect"));
  // The bus may deliver the echo after the replies seen above.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::LocalMessageQueued>().empty(); }));
  EXPECT_EQ(harness.events().of<events::LocalMessageQueued>().at(0).message.kind, "groupchat");

  // Blank replies send nothing.
  harness.post(messages::NotificationReplyRequested{
      .chat_id = marked_chat("room@muc.marks"), .message_id = "nr-1", .text = " \n\t"});
  (void)harness.send(messages::RequestSelfPresence{});
  // The answered request before this went to the same actor after the blank reply. The one send
  // counted is that of the first reply.
  EXPECT_EQ(harness.record().copy(harness.record().sends).size(), 1u);
}

// Both calls can fall within one millisecond, and then only the sequence number keeps the ids
// apart.
TEST(ReadMarkerCommands, NotificationIdsDifferWithinOneMillisecond) {
  const auto first = tessarin_app::commands::notification_temp_id();
  const auto second = tessarin_app::commands::notification_temp_id();
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.str().starts_with("local-notify-"));
}

TEST(ReadMarkerCommands, MarkingAllReadOfflineMarksAndRepublishesOnlyChannelsWithUnreadItems) {
  const std::string account = kMarksAccount;
  exec("INSERT INTO channels (account, service_jid, node, title) VALUES ('" + account +
       "', 'pubsub.marks', 'news', 'News'), ('" + account + "', 'pubsub.marks', 'old', 'Old')");
  // The channel 'news' has two unread items and 'old' has none, so only 'news' may be written and
  // published.
  exec("INSERT INTO channel_items (account, service_jid, node, item_id, read) VALUES ('" + account +
       "', 'pubsub.marks', 'news', 'i1', 0), ('" + account +
       "', 'pubsub.marks', 'news', 'i2', 0), ('" + account + "', 'pubsub.marks', 'old', 'i3', 1)");
  MessagingHarness harness;
  harness.set_account(kMarksAccount);
  harness.post(messages::MarkAllChatsRead{});
  // The event is published after the store has been updated, so once it arrives the unread rows
  // can be counted.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::ChannelUpdated>().empty(); }));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM channel_items WHERE account = '" + account +
                      "' AND read = 0"),
            0);
  const auto updates = harness.events().of<events::ChannelUpdated>();
  // Two unread items in one channel give one event, because the update goes out for the channel
  // and not for each item.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].channel.title, "News");
  EXPECT_EQ(updates[0].channel.unread_count, 0);
}

}  // namespace read_markers_test
}  // namespace
