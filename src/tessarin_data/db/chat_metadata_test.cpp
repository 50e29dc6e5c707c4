/*
 * Exercises the nickname, metadata and slow-mode functions against a database seeded with a few
 * chats and bookmarks. The fixture constructor does the seeding, and since gtest builds a fixture
 * object for each test, the tests do not depend on each other's writes. Results are read back
 * through the functions themselves, or by raw SQL where those would hide a row or a value.
 */
#include "tessarin_data/db/chat_metadata.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::chat {
namespace {

using tessarin_core::models::ChatId;
using tessarin_core::models::MucRoomInfo;
using tessarin_core::models::parse_jid;
using tessarin_core::models::XmppChat;

class ChatMetadataTest : public test_support::DatabaseTest {
 protected:
  ChatMetadataTest() {
    // Each row stands for one case: a full group row, a group row with an empty nickname, and a
    // one-to-one chat with a nickname that must not surface. The bookmarks add a competing
    // nickname, a fallback, a blank one and one with outer spaces for a room without a chat row.
    exec(R"(
      INSERT INTO chats (account, id, is_group, name, room_nick, room_subject, room_title,
                         time_between_sends) VALUES
        ('me@x', 'room@muc.x', 1, 'Room', 'me', 'Topic', 'Title', 30),
        ('me@x', 'blank@muc.x', 1, '', '', NULL, NULL, 0),
        ('me@x', 'friend@x', 0, 'Friend', 'stray', NULL, NULL, 0);
      INSERT INTO bookmarks (account, room_jid, nick) VALUES
        ('me@x', 'room@muc.x', 'bookmarked'), ('me@x', 'blank@muc.x', 'fromBookmark'),
        ('me@x', 'spaces@muc.x', '  '), ('me@x', 'only@muc.x', ' solo ');
    )");
  }
  // Asks the lookup with the bookmark fallback; the tests call `room_nick_for_chat` directly when
  // they mean the row alone.
  std::optional<std::string> nick(const std::string& room) {
    return block(persisted_room_nick_for_chat(pool(), "me@x", room)).value();
  }
  // Sets nothing but the id, so a test states just the fields it wants the upsert to see.
  XmppChat record(const std::string& id) { return XmppChat{.id = parse_jid<ChatId>(id).value()}; }
};

TEST_F(ChatMetadataTest, NicknamesComeFromTheRowThenTheBookmark) {
  EXPECT_EQ(block(room_nick_for_chat(pool(), "me@x", "room@muc.x")).value(), "me");
  // The row does hold 'stray', but it is no group row.
  EXPECT_EQ(block(room_nick_for_chat(pool(), "me@x", "friend@x")).value(), std::nullopt);
  EXPECT_EQ(block(room_nick_for_chat(pool(), "me@x", "blank@muc.x")).value(), std::nullopt);
  EXPECT_EQ(nick("room@muc.x"), "me");
  EXPECT_EQ(nick("blank@muc.x"), "fromBookmark");
  // Two spaces count as blank, so the bookmark gives no nickname.
  EXPECT_EQ(nick("spaces@muc.x"), std::nullopt);
  // The outer spaces survive: trimming decides whether there is a nickname, not what it is.
  EXPECT_EQ(nick("only@muc.x"), " solo ");
  EXPECT_EQ(nick("ghost@muc.x"), std::nullopt);
  // The friend and the room with the blank bookmark are absent from the map instead of having
  // empty entries.
  EXPECT_EQ(block(load_persisted_room_nicks(pool(), "me@x")).value(),
            (std::map<std::string, std::string>{
                {"room@muc.x", "me"}, {"blank@muc.x", "fromBookmark"}, {"only@muc.x", " solo "}}));

  // All three writes report success, though only the first finds a group row to change.
  ASSERT_TRUE(block(set_room_nick(pool(), "me@x", "blank@muc.x", "newnick")).has_value());
  ASSERT_TRUE(block(set_room_nick(pool(), "me@x", "friend@x", "x")).has_value());
  ASSERT_TRUE(block(set_room_nick(pool(), "me@x", "ghost@muc.x", "x")).has_value());
  EXPECT_EQ(nick("blank@muc.x"), "newnick");
  // Read by raw SQL because the nickname functions would hide the value on a one-to-one row.
  EXPECT_EQ(query_text("SELECT room_nick FROM chats WHERE id = 'friend@x'"), "stray");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats WHERE id = 'ghost@muc.x'"), "0");
}

TEST_F(ChatMetadataTest, UpsertsNeverEraseNorUngroup) {
  // Nothing new: no change.
  XmppChat room = record("room@muc.x");
  // The record has no texts and a clear group flag, against a stored group with several texts:
  // nothing may be taken over.
  EXPECT_FALSE(block(upsert_chat_metadata(pool(), "me@x", room)).value());
  // A new subject changes; the empty name and the group flag left clear keep what is stored.
  room.room_subject = "New topic";
  room.name = "";
  EXPECT_TRUE(block(upsert_chat_metadata(pool(), "me@x", room)).value());
  // The nickname, title and delay of 30 were not in the record and must come through unchanged.
  EXPECT_EQ(block(load_stored_chat_metadata(pool(), "me@x", "room@muc.x")).value(),
            (StoredChatMetadata{.name = "Room",
                                .is_group = true,
                                .room_nick = "me",
                                .room_subject = "New topic",
                                .room_title = "Title",
                                .time_between_sends = 30}));
  // A new row.
  XmppChat fresh = record("fresh@muc.x");
  fresh.is_group = true;
  fresh.name = "Fresh";
  // The first call inserts the row and the second finds the same values in it, so the answers
  // differ for one and the same record.
  EXPECT_TRUE(block(upsert_chat_metadata(pool(), "me@x", fresh)).value());
  EXPECT_FALSE(block(upsert_chat_metadata(pool(), "me@x", fresh)).value());
  EXPECT_EQ(block(load_stored_chat_metadata(pool(), "me@x", "fresh@muc.x")).value()->name, "Fresh");
  // A one-to-one chat turned into a group is a change.
  XmppChat friend_chat = record("friend@x");
  friend_chat.is_group = true;
  // The flag alone makes the change here, as the record brings no name and the stored one stays.
  EXPECT_TRUE(block(upsert_chat_metadata(pool(), "me@x", friend_chat)).value());
  EXPECT_EQ(block(load_stored_chat_metadata(pool(), "me@x", "ghost@x")).value(), std::nullopt);
}

TEST_F(ChatMetadataTest, RoomInformationAndSubject) {
  // Combines three cases: padded texts to trim, an empty subject that must keep 'Topic', and an
  // unknown delay that must keep 30.
  MucRoomInfo info{.name = "  Renamed ",
                   .subject = "",
                   .description = " About ",
                   .slow_mode_duration = std::nullopt};
  ASSERT_TRUE(block(set_muc_room_info(pool(), "me@x", "room@muc.x", info)).has_value());
  auto stored = block(load_stored_chat_metadata(pool(), "me@x", "room@muc.x")).value().value();
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_EQ(stored.room_title, "Renamed");
  EXPECT_EQ(stored.room_subject, "Topic");
  EXPECT_EQ(stored.room_description, "About");
  EXPECT_EQ(stored.time_between_sends, 30);
  // A known delay of 0 must replace the stored 30, unlike the unknown one before; the last check
  // of this test sees the result.
  info.slow_mode_duration = 0;
  ASSERT_TRUE(block(set_muc_room_info(pool(), "me@x", "room@muc.x", info)).has_value());
  // Succeeds for a room without a row, and the count below shows that none was created.
  ASSERT_TRUE(block(set_muc_room_info(pool(), "me@x", "ghost@muc.x", info)).has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats WHERE id = 'ghost@muc.x'"), "0");

  // An empty subject set directly clears 'Topic', where the empty one in the room information kept
  // it.
  ASSERT_TRUE(block(set_muc_subject(pool(), "me@x", "room@muc.x", "")).has_value());
  stored = block(load_stored_chat_metadata(pool(), "me@x", "room@muc.x")).value().value();
  EXPECT_EQ(stored.room_subject, std::nullopt);
  EXPECT_EQ(stored.time_between_sends, 0);
}

TEST_F(ChatMetadataTest, SlowModeReadsTheDelayAndTheLastOwnMessageWithABody) {
  // Just the message at 10 counts: the one at 20 has no body and the newest, at 30, is incoming.
  exec(R"(
    INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body) VALUES
      ('me@x', 'a', 'room@muc.x', 10, 1, 'text'), ('me@x', 'b', 'room@muc.x', 20, 1, ''),
      ('me@x', 'c', 'room@muc.x', 30, 0, 'theirs');
  )");
  // The 30 is the delay from the fixture, not the time of the incoming message.
  EXPECT_EQ(block(slow_mode_state(pool(), "me@x", "room@muc.x")).value(), (SlowModeState{30, 10}));
  EXPECT_EQ(block(slow_mode_state(pool(), "me@x", "ghost@muc.x")).value(),
            (SlowModeState{0, std::nullopt}));
}

}  // namespace
}  // namespace tessarin_data::db::chat
