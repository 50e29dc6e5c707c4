#include "tessarin_data/db/chat.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/message.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::chat {
namespace {
namespace chat_test {

class RepairTest : public test_support::DatabaseTest {
 protected:
  RepairTest() { exec("INSERT INTO accounts (jid) VALUES ('me@x')"); }

  void message(const std::string& chat, const std::string& uid, std::int64_t ts,
               const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO messages (account, uid, chat_id, body, ts, msg_type" + extra_columns +
         ") VALUES ('me@x', '" + uid + "', '" + chat + "', 'body " + uid + "', " +
         std::to_string(ts) + ", 'text'" + extra_values + ")");
  }
  void repair() { ASSERT_TRUE(block(repair_account_scoped_chats(pool())).has_value()); }
  std::optional<std::string> chat(const std::string& id, const std::string& column) {
    return query_text("SELECT " + column + " FROM chats WHERE account = 'me@x' AND id = '" + id +
                      "'");
  }
};

TEST_F(RepairTest, WithoutAccountsNothingHappens) {
  exec("DELETE FROM accounts");
  message("friend@x", "u1", 10);
  repair();
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats"), "0");
}

TEST_F(RepairTest, AChatWithMessagesGetsItsRowPreviewAndUnreadCount) {
  message("friend@x", "u1", 10);
  message("friend@x", "u2", 20);
  message("friend@x", "u3", 20);  // same time, later row: the preview
  message("friend@x", "u4", 30, ", attached_to", ", 'u1'");
  message("friend@x", "u5", 40, ", is_client_feedback", ", 1");
  message("feedback@x", "f1", 50, ", is_client_feedback", ", 1");
  repair();
  EXPECT_EQ(chat("friend@x", "last_message || '|' || last_ts || '|' || last_message_type"),
            "body u3|20|text");
  EXPECT_EQ(chat("friend@x", "is_group || '|' || name || '|' || unread_count"), "0||3");
  EXPECT_EQ(chat("feedback@x", "id"), std::nullopt);
}

TEST_F(RepairTest, UnreadCountsLeaveOutReadOutgoingAndOlderMessages) {
  exec(
      "INSERT INTO chats (account, id, last_read_ts, has_mention) VALUES"
      " ('me@x', 'a@x', 20, 1), ('me@x', 'b@x', 20, 1)");
  message("a@x", "a1", 20);                                // at last_read_ts
  message("a@x", "a2", 30, ", is_outgoing", ", 1");        // outgoing
  message("a@x", "a3", 40, ", read_receipt", ", 'Read'");  // read
  message("b@x", "b1", 20);
  message("b@x", "b2", 21);
  repair();
  EXPECT_EQ(chat("a@x", "unread_count || '|' || has_mention"), "0|0");
  EXPECT_EQ(chat("b@x", "unread_count || '|' || has_mention"), "1|1");
  auto recount = block(recount_unread(pool(), "me@x", "b@x")).value();
  EXPECT_EQ(recount.count, 1);
  EXPECT_TRUE(recount.has_mention);
  auto missing = block(recount_unread(pool(), "me@x", "nobody@x")).value();
  EXPECT_EQ(missing.count, 0);
  EXPECT_FALSE(missing.has_mention);
}

TEST_F(RepairTest, StoredNamesStayExceptEmptyOrIdNamesOfOccupantChats) {
  exec(
      "INSERT INTO chats (account, id, is_group, name) VALUES"
      " ('me@x', 'room@muc.x', 1, 'The Room'),"
      " ('me@x', 'friend@x', 0, 'Friend'),"
      " ('me@x', 'room@muc.x/Ann', 0, 'room@muc.x/Ann'),"
      " ('me@x', 'room@muc.x/Bob', 0, 'Bobby')");
  for (const char* id : {"room@muc.x", "friend@x", "room@muc.x/Ann", "room@muc.x/Bob"}) {
    message(id, std::string("m-") + id, 10);
  }
  repair();
  EXPECT_EQ(chat("room@muc.x", "name || '|' || is_group"), "The Room|1");
  EXPECT_EQ(chat("friend@x", "name"), "Friend");
  EXPECT_EQ(chat("room@muc.x/Ann", "name"), "Ann (The Room)");
  EXPECT_EQ(chat("room@muc.x/Bob", "name"), "Bobby");
}

TEST_F(RepairTest, WhisperNamesFallBackToTheBookmarkThenTheRoomJid) {
  exec(
      "INSERT INTO chats (account, id, is_group, name) VALUES"
      " ('me@x', 'booked@muc.x', 1, ''), ('me@x', 'bare@muc.x', 1, ''),"
      " ('me@x', 'plain@x', 0, 'Plain'),"
      " ('me@x', 'listed@muc.x/Cy', 1, '')");
  exec("INSERT INTO bookmarks (account, room_jid, name) VALUES ('me@x', 'booked@muc.x', 'Booked')");
  for (const char* id : {"booked@muc.x/Ann", "bare@muc.x/Ann", "plain@x/Ann", "unknown@muc.x/Ann",
                         "listed@muc.x/Cy"}) {
    message(id, std::string("m-") + id, 10);
  }
  repair();
  EXPECT_EQ(chat("booked@muc.x/Ann", "name"), "Ann (Booked)");
  EXPECT_EQ(chat("bare@muc.x/Ann", "name"), "Ann (bare@muc.x)");
  EXPECT_EQ(chat("plain@x/Ann", "name"), "Plain");
  EXPECT_EQ(chat("unknown@muc.x/Ann", "name"), "");
  // In the group-chat set itself: a group chat, no whisper name.
  EXPECT_EQ(chat("listed@muc.x/Cy", "name || '|' || is_group"), "|1");
}

TEST_F(RepairTest, StoredIdsAreUsedAsStoredAndMalformedOnesSkipped) {
  message("Friend@Example.ORG", "u1", 10);
  message("@example.org", "u2", 10);
  repair();
  EXPECT_EQ(chat("Friend@Example.ORG", "last_message || '|' || unread_count"), "body u1|1");
  // No row under the normalised form: it would be a chat without messages.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats"), "1");
}

TEST_F(RepairTest, AFailureStopsThePassWithItsContext) {
  message("a@x", "a1", 10);
  message("b@x", "b1", 10);
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON chats WHEN NEW.id = 'b@x'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = block(run_migrations(pool()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "repair account-scoped chats: refused");
  EXPECT_EQ(chat("b@x", "id"), std::nullopt);
}

TEST_F(RepairTest, LastMessagePerChatGivesOneNewestRowPerChat) {
  message("a@x", "a1", 10);
  message("a@x", "a2", 30);
  message("a@x", "a3", 20);
  message("b@x", "b1", 5, ", attached_to", ", 'x'");
  auto rows = block(message::last_message_per_chat(pool(), "me@x")).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].chat_id, "a@x");
  EXPECT_EQ(rows[0].uid, "a2");
  EXPECT_EQ(rows[0].body, "body a2");
  EXPECT_EQ(rows[0].ts, 30);
}

}  // namespace chat_test
}  // namespace
}  // namespace tessarin_data::db::chat
