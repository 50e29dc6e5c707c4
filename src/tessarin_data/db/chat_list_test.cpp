/*
 * Runs the chat list's queries and writes against a SQLite database and checks what comes back.
 * Each test fills the tables with raw SQL, then calls the database functions through the pool and
 * compares whole records, single fields or the tables themselves. The tests act as the account
 * me@x; rows of other@y are there to show that another account's data stays out. Reads mostly pass
 * through the fixture's helpers, which run the task to its end and unwrap the result, while writes
 * are asserted one by one because later checks build on them.
 */
#include "tessarin_data/db/chat_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_core/format.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::chat {
namespace {

namespace enums = tessarin_core::enums;

class ChatListTest : public test_support::DatabaseTest {
 protected:
  // Unwraps the result, so a test that expects a failure has to call the database function itself
  // and look at has_value().
  std::vector<XmppChat> chats() { return block(load_chats(pool(), "me@x")).value(); }
  // Only the result is unwrapped here. The optional stays, so none means that no record was found,
  // not that the load failed.
  std::optional<XmppChat> chat(const std::string& id) {
    return block(load_chat(pool(), "me@x", id)).value();
  }
  // Keeps the order of the list, so one comparison checks the sorting, the missing rows and the
  // absence of duplicates.
  static std::vector<std::string> ids(const std::vector<XmppChat>& list) {
    std::vector<std::string> out;
    for (const XmppChat& c : list) out.push_back(c.id.str());
    return out;
  }
};

TEST_F(ChatListTest, OrdersPinnedThenNewestThenIdAndAppendsPendingRooms) {
  exec(R"(
    INSERT INTO chats (account, id, last_ts, closed, is_group) VALUES
      ('me@x', 'old@x', 5, 0, 0), ('me@x', 'b@x', 50, 0, 0), ('me@x', 'a@x', 50, 0, 0),
      ('me@x', 'never@x', NULL, 0, 0), ('me@x', 'pinned@x', NULL, 0, 0),
      ('me@x', '@bad', 99, 0, 0), ('me@x', 'closed@x', 100, 1, 0),
      ('me@x', 'joined@muc.x', 1, 0, 1), ('other@y', 'foreign@x', 70, 0, 0);
    INSERT INTO pinned_chats (account, chat_id) VALUES
      ('me@x', 'pinned@x'), ('me@x', 'zroom@muc.x');
    INSERT INTO bookmarks (account, room_jid, name, nick, autojoin) VALUES
      ('me@x', 'zroom@muc.x', 'Zed', 'me', 1), ('me@x', 'aroom@muc.x', '', '', 1),
      ('me@x', 'joined@muc.x', 'Joined', 'me', 1), ('me@x', 'manual@muc.x', 'M', '', 0);
  )");
  const auto list = chats();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"pinned@x", "a@x", "b@x", "old@x", "joined@muc.x",
                                                 "never@x", "aroom@muc.x", "zroom@muc.x"}));
  EXPECT_TRUE(list[0].pinned);
  const XmppChat& placeholder = list.back();
  EXPECT_FALSE(placeholder.pinned);
  EXPECT_TRUE(placeholder.is_group && placeholder.room_autojoin && placeholder.discovered);
  EXPECT_EQ(placeholder.name, "Zed");
  EXPECT_EQ(placeholder.room_nick, "me");
  // A placeholder has Unknown presence, unlike a chat row without presence rows, which reads as
  // Offline.
  EXPECT_EQ(placeholder.contact_presence_status, enums::PresenceStatus::Unknown);
  EXPECT_EQ(list[6].name, std::nullopt);

  // A closed chat is found alone; a row whose id is no JID gives nothing, bookmark or not.
  EXPECT_TRUE(chat("closed@x").value().closed);
  EXPECT_EQ(chat("@bad"), std::nullopt);
  exec("INSERT INTO bookmarks (account, room_jid, autojoin) VALUES ('me@x', '@bad', 1)");
  EXPECT_EQ(chat("@bad"), std::nullopt);
  // There is no chat row for this room, so the single load falls back to the bookmark.
  EXPECT_EQ(chat("zroom@muc.x").value().name, "Zed");
  EXPECT_EQ(chat("manual@muc.x"), std::nullopt);
}

// For contacts the local nick beats the roster name, and the roster name beats both the remote
// nick and the name stored with the chat. For rooms the chat's own name beats the bookmark's.
// Empty text counts as missing at each step, so remote@x gets past two empty roster fields to
// "Remote", and none@x ends with no name.
TEST_F(ChatListTest, NamesFollowRosterAndBookmarkPrecedence) {
  exec(R"(
    INSERT INTO chats (account, id, is_group, name, room_title) VALUES
      ('me@x', 'nick@x', 0, 'Stored', NULL), ('me@x', 'roster@x', 0, 'Stored', NULL),
      ('me@x', 'remote@x', 0, '', NULL), ('me@x', 'plain@x', 0, 'Stored', NULL),
      ('me@x', 'none@x', 0, '', NULL),
      ('me@x', 'booked@muc.x', 1, '', ''), ('me@x', 'named@muc.x', 1, 'Own', 'Title'),
      ('me@x', 'bare@muc.x', 1, '', NULL);
    INSERT INTO roster (account, jid, local_nick, name, remote_nick) VALUES
      ('me@x', 'nick@x', 'Local', 'Roster', 'Remote'), ('me@x', 'roster@x', '', 'Roster', 'R'),
      ('me@x', 'remote@x', '', '', 'Remote');
    INSERT INTO bookmarks (account, room_jid, name) VALUES
      ('me@x', 'booked@muc.x', 'Booked'), ('me@x', 'named@muc.x', 'Other');
  )");
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"nick@x", "Local"},    {"roster@x", "Roster"},       {"remote@x", "Remote"},
      {"plain@x", "Stored"},  {"none@x", std::nullopt},     {"booked@muc.x", "Booked"},
      {"named@muc.x", "Own"}, {"bare@muc.x", std::nullopt},
  };
  for (const auto& [id, name] : names) {
    SCOPED_TRACE(id);
    EXPECT_EQ(chat(id).value().name, name);
  }
  // The room title falls back to the bookmark's name as well, but a stored title wins, as the next
  // check shows.
  EXPECT_EQ(chat("booked@muc.x").value().room_title, "Booked");
  EXPECT_EQ(chat("named@muc.x").value().room_title, "Title");
}

// In sent@x the newest rows by time are s3 (80), a client feedback note, and s2 (70), which is
// attached to s1. Both are passed over, so s1 (50) is the newest message even though it is
// retracted.
TEST_F(ChatListTest, TheNewestMessageGivesReceiptAndStatusOnlyWhenOutgoing) {
  exec(R"(
    INSERT INTO chats (account, id, last_ts, last_message, last_message_type) VALUES
      ('me@x', 'none@x', 0, 'hi', 'Text'), ('me@x', 'sent@x', 60, 'hi', 'Image'),
      ('me@x', 'in@x', 60, 'hi', 'nonsense'), ('me@x', 'empty@x', NULL, NULL, NULL);
    INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, read_receipt, send_status,
                          sender_name, attached_to, is_client_feedback, retracted, reply_to_id)
    VALUES
      ('me@x', 'n1', 'none@x', 0, 1, 'None', 'None', 'Me', '', 0, 0, ''),
      ('me@x', 's1', 'sent@x', 50, 1, 'Delivered', 'Pending', 'Me', '', 0, 1, 'r0'),
      ('me@x', 's2', 'sent@x', 70, 0, 'None', 'None', 'Att', 's1', 0, 0, ''),
      ('me@x', 's3', 'sent@x', 80, 0, 'None', 'None', 'Note', '', 1, 0, ''),
      ('me@x', 'i1', 'in@x', 60, 0, 'Delivered', 'Failed', 'Ann', '', 0, 0, '');
  )");
  const XmppChat none = chat("none@x").value();
  // The message is outgoing, but the stored text 'None' maps to an empty optional, not to a value
  // of its own.
  EXPECT_EQ(none.read_receipt, std::nullopt);
  EXPECT_EQ(none.send_status, std::nullopt);
  // A time of 0 gives no date text, while the timestamp below keeps the 0 and so stays distinct
  // from NULL.
  EXPECT_EQ(none.date, std::nullopt);
  EXPECT_EQ(none.last_message_timestamp, 0);
  EXPECT_EQ(none.last_message_type, enums::MessageType::Text);
  EXPECT_TRUE(none.last_message_is_outgoing);

  const XmppChat sent = chat("sent@x").value();
  EXPECT_EQ(sent.last_message_id, "s1");
  EXPECT_EQ(sent.read_receipt, enums::ReadReceipt::Delivered);
  EXPECT_EQ(sent.send_status, enums::SendStatus::Pending);
  EXPECT_TRUE(sent.last_message_retracted);
  EXPECT_EQ(sent.last_message_reply_to_id, "r0");
  // The date is formatted from the chat row's last_ts, 60, not from the time of s1, 50.
  EXPECT_EQ(sent.date, tessarin_core::format::local_hm(60));
  EXPECT_EQ(sent.last_message_type, enums::MessageType::Image);

  const XmppChat in = chat("in@x").value();
  // The row stores Delivered and Failed, but the message is incoming, so neither is passed on.
  EXPECT_EQ(in.read_receipt, std::nullopt);
  EXPECT_EQ(in.send_status, std::nullopt);
  EXPECT_EQ(in.last_message_sender_name, "Ann");
  // An unknown type text gives none and doesn't drop the record.
  EXPECT_EQ(in.last_message_type, std::nullopt);

  const XmppChat empty = chat("empty@x").value();
  EXPECT_EQ(empty.last_message_id, std::nullopt);
  EXPECT_EQ(empty.last_message_retracted_by, "");
  EXPECT_FALSE(empty.last_message_is_outgoing);
  EXPECT_EQ(empty.last_message_timestamp, std::nullopt);
}

// With several resources the most reachable status wins: on@x has dnd, available and xa and is
// Online, dnd@x has dnd and xa and is Dnd.
TEST_F(ChatListTest, PresenceServiceEncryptionAndSyncColumns) {
  exec(R"(
    INSERT INTO chats (account, id, is_group, archive_syncing) VALUES
      ('me@x', 'on@x', 0, 1), ('me@x', 'dnd@x', 0, 0), ('me@x', 'away@x', 0, 0),
      ('me@x', 'off@x', 0, 0), ('me@x', 'room@muc.x', 1, 1), ('me@x', 'synced@muc.x', 1, 0);
    INSERT INTO contact_presence (account, jid, resource, status, client_name, caps_ver) VALUES
      ('me@x', 'on@x', 'a', 'dnd', 'Client A', 'v1'), ('me@x', 'on@x', 'b', 'available', 'Client B', NULL),
      ('me@x', 'on@x', 'c', 'xa', 'Client A', NULL), ('me@x', 'on@x', 'd', 'xa', '', NULL),
      ('me@x', 'dnd@x', 'a', 'dnd', NULL, 'v2'), ('me@x', 'dnd@x', 'b', 'xa', NULL, NULL),
      ('me@x', 'away@x', 'a', 'away', NULL, NULL),
      ('me@x', 'room@muc.x', 'r', 'available', 'Room client', 'v1');
    INSERT INTO entity_caps (account, ver, feature) VALUES
      ('me@x', 'v1', 'urn:xmpp:attention:0'), ('me@x', 'v2', 'urn:xmpp:receipts'),
      ('other@y', 'v2', 'urn:xmpp:attention:0');
    INSERT INTO roster (account, jid, subscription) VALUES
      ('me@x', 'on@x', 'both'), ('me@x', 'dnd@x', 'to'), ('me@x', 'away@x', 'from');
    INSERT INTO entity_service (account, entity, is_service) VALUES ('me@x', 'off@x', 1);
    INSERT INTO chat_encryption (account, chat_id, mode) VALUES
      ('me@x', 'on@x', 'omemo2'), ('me@x', 'dnd@x', 'plaintext');
    INSERT INTO mam_sync_queue (account, archive_jid, enqueued_at) VALUES
      ('me@x', 'synced@muc.x', 0);
  )");
  using enums::PresenceStatus;
  const XmppChat on = chat("on@x").value();
  EXPECT_EQ(on.contact_presence_status, PresenceStatus::Online);
  EXPECT_EQ(on.presence_summary.has_value(), true);
  // Distinct, non-empty names, in SQLite's order.
  std::string summary = *on.presence_summary;
  // Four resources give two names: a and c share Client A, and d has an empty one.
  EXPECT_TRUE(summary == "Client A,Client B" || summary == "Client B,Client A") << summary;
  // One resource whose caps list the attention feature is enough; here it is a, through v1.
  EXPECT_TRUE(on.supports_attention);
  EXPECT_TRUE(on.receives_presence);
  EXPECT_TRUE(on.encrypted);
  EXPECT_TRUE(on.initial_history_syncing);

  const XmppChat dnd = chat("dnd@x").value();
  EXPECT_EQ(dnd.contact_presence_status, PresenceStatus::Dnd);
  EXPECT_EQ(dnd.presence_summary, std::nullopt);
  // v2 lists the attention feature only under other@y, so caps must be matched by account as well
  // as by version.
  EXPECT_FALSE(dnd.supports_attention);
  // Subscription 'to' is enough to receive presence, as is 'both'; 'from' is not.
  EXPECT_TRUE(dnd.receives_presence);
  EXPECT_FALSE(dnd.encrypted);

  EXPECT_EQ(chat("away@x").value().contact_presence_status, PresenceStatus::Away);
  EXPECT_FALSE(chat("away@x").value().receives_presence);
  const XmppChat off = chat("off@x").value();
  EXPECT_EQ(off.contact_presence_status, PresenceStatus::Offline);
  EXPECT_TRUE(off.is_service);

  const XmppChat room = chat("room@muc.x").value();
  // The room has an available row in contact_presence with a client name and v1 caps, yet none of
  // it counts for a group.
  EXPECT_EQ(room.contact_presence_status, PresenceStatus::Offline);
  EXPECT_EQ(room.presence_summary, std::nullopt);
  EXPECT_FALSE(room.supports_attention);
  EXPECT_FALSE(room.initial_history_syncing);  // a room's flag is its queue row
  EXPECT_TRUE(chat("synced@muc.x").value().initial_history_syncing);
}

TEST_F(ChatListTest, PlainWritesOfChatRows) {
  exec(R"(
    INSERT INTO chats (account, id, unread_count, has_mention) VALUES
      ('me@x', 'a@x', 2, 1), ('me@x', 'b@x', 0, 0), ('me@x', 'room@muc.x', 0, 0);
    INSERT INTO mam_sync_queue (account, archive_jid, enqueued_at) VALUES
      ('me@x', 'room@muc.x', 0), ('me@x', 'other@muc.x', 0);
  )");
  ASSERT_TRUE(block(set_draft(pool(), "me@x", "new@x", "draft")).has_value());
  EXPECT_EQ(block(load_draft(pool(), "me@x", "new@x")).value(), "draft");
  ASSERT_TRUE(block(set_draft(pool(), "me@x", "new@x", "")).has_value());
  // typeof tells NULL from empty text, which a plain read of the column might not show.
  EXPECT_EQ(query_text("SELECT typeof(draft) FROM chats WHERE id = 'new@x'"), "null");
  EXPECT_EQ(chat("new@x").value().draft, std::nullopt);
  EXPECT_EQ(block(load_draft(pool(), "me@x", "nobody@x")).value(), std::nullopt);

  ASSERT_TRUE(
      block(set_notification_setting(pool(), "me@x", "a@x", enums::NotificationSetting::OnMention))
          .has_value());
  EXPECT_EQ(chat("a@x").value().notification_setting, enums::NotificationSetting::OnMention);
  ASSERT_TRUE(block(set_notification_setting(pool(), "me@x", "a@x", std::nullopt)).has_value());
  EXPECT_EQ(chat("a@x").value().notification_setting, std::nullopt);
  // Neither this write nor the closing below finds a row for ghost@x. Both still succeed, and the
  // count of 0 shows that they create none, unlike set_draft.
  ASSERT_TRUE(
      block(set_notification_setting(pool(), "me@x", "ghost@x", enums::NotificationSetting::Never))
          .has_value());
  ASSERT_TRUE(block(set_closed(pool(), "me@x", "ghost@x", true)).has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats WHERE id = 'ghost@x'"), "0");

  ASSERT_TRUE(block(set_pinned(pool(), "me@x", "b@x", true)).has_value());
  // Pinning twice must succeed, and a single unpin then clears the pin.
  ASSERT_TRUE(block(set_pinned(pool(), "me@x", "b@x", true)).has_value());
  // Without the pin a@x would come first by id, as no chat here has a time.
  EXPECT_EQ(ids(chats()).front(), "b@x");
  ASSERT_TRUE(block(set_pinned(pool(), "me@x", "b@x", false)).has_value());
  EXPECT_FALSE(chat("b@x").value().pinned);

  ASSERT_TRUE(block(set_closed(pool(), "me@x", "b@x", true)).has_value());
  EXPECT_EQ(block(load_closed_chat_ids(pool(), "me@x")).value(),
            (std::unordered_set<std::string>{"b@x"}));

  EXPECT_EQ(block(unread_counts(pool(), "me@x")).value(),
            (std::vector<ChatUnread>{{"a@x", 2, true}}));

  ASSERT_TRUE(block(remove_chat(pool(), "me@x", "room@muc.x")).has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats WHERE id = 'room@muc.x'"), "0");
  // Only the removed chat's queue entry goes; the entry of the other archive stays.
  EXPECT_EQ(query_text("SELECT group_concat(archive_jid) FROM mam_sync_queue"), "other@muc.x");
}

// The trigger aborts the delete of the queue entry, so the chat row can only survive if both
// deletes stand or fall together. The queue row is needed for this: the trigger fires per deleted
// row and would do nothing on an empty table.
TEST_F(ChatListTest, ARemovalThatFailsLeavesBothTables) {
  exec(R"(
    INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1);
    INSERT INTO mam_sync_queue (account, archive_jid, enqueued_at) VALUES ('me@x', 'room@muc.x', 0);
    CREATE TRIGGER refuse BEFORE DELETE ON mam_sync_queue BEGIN SELECT RAISE(ABORT, 'no'); END;
  )");
  EXPECT_FALSE(block(remove_chat(pool(), "me@x", "room@muc.x")).has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats"), "1");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM mam_sync_queue"), "1");
}

}  // namespace
}  // namespace tessarin_data::db::chat
