/*
 * Checks the session flag writes and reads on a test database, by comparing both the reported
 * result and the stored row. The first test walks one room through a chain of writes, each
 * starting from the row the previous one left. The others cover the writes that span an account,
 * the reads that must skip one-to-one chats, and the creation of a room row over an existing chat.
 */
#include "tessarin_data/db/chat_flags.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::chat {
namespace {

// Each test starts with a room whose archive flag is clear, a one-to-one chat with content and a
// set archive flag, and a bare one-to-one chat.
class ChatFlagsTest : public test_support::DatabaseTest {
 protected:
  ChatFlagsTest() {
    exec(R"(
      INSERT INTO chats (account, id, is_group, last_message, last_ts, unread_count,
                         archive_syncing) VALUES
        ('me@x', 'room@muc.x', 1, NULL, NULL, 0, 0),
        ('me@x', 'friend@x', 0, 'hello', 40, 3, 1),
        ('me@x', 'other@x', 0, NULL, NULL, 0, 0);
    )");
  }
  // Gives the four flags as digits in the order connected, join pending, syncing, archive syncing.
  // \"1010\" is a joined room that is still catching up; \"none\" stands for a chat without a row.
  std::string flags(const std::string& id) {
    return query_text(
               "SELECT muc_connected || room_join_pending || muc_syncing || archive_syncing"
               " FROM chats WHERE account = 'me@x' AND id = '" +
               id + "'")
        .value_or("none");
  }
};

TEST_F(ChatFlagsTest, WritesReportAChangeOnlyWhenTheRowChanged) {
  const Pool& p = pool();
  // The write is held as a callable, so it is made when the loop reaches its step and not while
  // the table is built.
  struct Step {
    const char* what;
    std::function<rt::Task<base::Result<bool>>()> write;
    bool changed;
    const char* room_flags;
  };
  // The order of the steps matters, as the expected flags build on the earlier ones. Repeated
  // steps expect false with unchanged digits. The last step names a room without a row, so the
  // digits checked are still those of the first room.
  const Step steps[] = {
      {"join starts", [&] { return set_room_join_pending(p, "me@x", "room@muc.x", true); }, true,
       "0100"},
      {"again", [&] { return set_room_join_pending(p, "me@x", "room@muc.x", true); }, false,
       "0100"},
      {"same connected, pending cleared",
       [&] { return set_muc_connection_state(p, "me@x", "room@muc.x", false, false); }, true,
       "0000"},
      {"joined", [&] { return set_muc_connection_state(p, "me@x", "room@muc.x", true, false); },
       true, "1000"},
      {"joined again",
       [&] { return set_muc_connection_state(p, "me@x", "room@muc.x", true, false); }, false,
       "1000"},
      {"catching up", [&] { return set_muc_syncing(p, "me@x", "room@muc.x", true); }, true, "1010"},
      {"terminal, same",
       [&] { return set_muc_terminal_state(p, "me@x", "room@muc.x", true, true); }, false, "1010"},
      {"lost", [&] { return set_muc_terminal_state(p, "me@x", "room@muc.x", false, false); }, true,
       "0000"},
      {"connected", [&] { return set_muc_connected(p, "me@x", "room@muc.x", true); }, true, "1000"},
      {"connected again", [&] { return set_muc_connected(p, "me@x", "room@muc.x", true); }, false,
       "1000"},
      {"archive", [&] { return set_archive_syncing(p, "me@x", "room@muc.x", true); }, true, "1001"},
      {"archive again", [&] { return set_archive_syncing(p, "me@x", "room@muc.x", true); }, false,
       "1001"},
      {"no row", [&] { return set_muc_connected(p, "me@x", "ghost@muc.x", true); }, false, "1001"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The write has to finish before the flags are read on the next line.
    EXPECT_EQ(block(step.write()).value(), step.changed);
    EXPECT_EQ(flags("room@muc.x"), step.room_flags);
  }
}

TEST_F(ChatFlagsTest, AllDirectChatsAndTheReset) {
  // One chat already has the flag and the other does not, so the first call changes a row; the
  // second finds both set and reports false.
  EXPECT_TRUE(block(set_archive_syncing_all_direct(pool(), "me@x", true)).value());
  EXPECT_FALSE(block(set_archive_syncing_all_direct(pool(), "me@x", true)).value());
  EXPECT_EQ(flags("room@muc.x"), "0000");
  EXPECT_EQ(flags("other@x"), "0001");
  // Sets two flags on the room so that the reset has something to clear there; the one-to-one
  // chats still carry their archive flag from above.
  ASSERT_TRUE(block(set_muc_connection_state(pool(), "me@x", "room@muc.x", true, true)).value());
  ASSERT_TRUE(block(reset_session_flags(pool(), "me@x")).has_value());
  for (const char* id : {"room@muc.x", "friend@x", "other@x"}) EXPECT_EQ(flags(id), "0000") << id;
}

TEST_F(ChatFlagsTest, ReadsOfGroupRowsOnly) {
  // The update has no condition, so the one-to-one chats get the flags too. Only the group
  // condition in the reads can then keep them out of the results.
  exec(R"(
    UPDATE chats SET muc_connected = 1, room_join_pending = 1;
    INSERT INTO chats (account, id, is_group, room_join_pending) VALUES
      ('me@x', 'joining@muc.x', 1, 1), ('other@y', 'room@muc.x', 1, 1);
  )");
  EXPECT_EQ(block(muc_connection_state(pool(), "me@x", "room@muc.x")).value(),
            (MucConnectionState{true, true}));
  EXPECT_EQ(block(muc_connection_state(pool(), "me@x", "friend@x")).value(), std::nullopt);
  EXPECT_EQ(block(muc_connection_state(pool(), "me@x", "ghost@muc.x")).value(), std::nullopt);
  // The joining room is missing here because its row was inserted without the connected flag.
  EXPECT_EQ(block(load_connected_muc_ids(pool(), "me@x")).value(),
            (std::unordered_set<std::string>{"room@muc.x"}));
  EXPECT_EQ(block(load_join_pending_muc_ids(pool(), "me@x")).value(),
            (std::unordered_set<std::string>{"room@muc.x", "joining@muc.x"}));
  EXPECT_TRUE(block(chat_is_group(pool(), "me@x", "room@muc.x")).value());
  EXPECT_FALSE(block(chat_is_group(pool(), "me@x", "friend@x")).value());
  EXPECT_FALSE(block(chat_is_group(pool(), "me@x", "ghost@x")).value());
}

TEST_F(ChatFlagsTest, CreatingARoomChatKeepsWhatTheRowHolds) {
  ASSERT_TRUE(block(create_room_chat(pool(), "me@x", "friend@x")).has_value());
  // Only the first value differs from the fixture's row: the chat is now a group, while its text,
  // time 40, count 3 and archive flag 1 remain.
  EXPECT_EQ(query_text("SELECT is_group || '|' || last_message || '|' || last_ts || '|' ||"
                       " unread_count || '|' || archive_syncing FROM chats WHERE id = 'friend@x'"),
            "1|hello|40|3|1");
  ASSERT_TRUE(block(create_room_chat(pool(), "me@x", "new@muc.x")).has_value());
  EXPECT_TRUE(block(chat_is_group(pool(), "me@x", "new@muc.x")).value());
}

}  // namespace
}  // namespace tessarin_data::db::chat
