/*
 * Drives record_chat_from_message through the pool overload and checks what it returns and, in the
 * first test, the `chats` row it leaves. The first test walks a table of cases, each of which may
 * seed a chat row, then stores a message, records it and compares. The second sets up what two
 * rooms know about the user and their occupants, and checks only the mention flag. Within a test
 * all cases share one database, so rows left by one case are seen by later ones of the same chat
 * and the order of cases matters.
 */
#include "tessarin_data/db/chat_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::chat {
namespace {
namespace chat_record_test {

namespace enums = tessarin_core::enums;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::parse_jid;
using tessarin_core::models::XmppMessage;

// The table fills this by position, so a case that sets a late flag must spell out those before
// it: the two notice cases pass false, false, true to reach `feedback`.
struct Case {
  const char* what;
  const char* chat;
  const char* sender;  // empty: no sender
  const char* text;
  std::int64_t ts;
  // Passed on unchanged. With none, the sender "Bob" gives a room and "new@x" a one-to-one chat.
  std::optional<bool> is_group;
  // The row as it was, if any: "is_group, name, last_ts, closed, last_read_ts, has_mention,
  // unread_count", its preview "stored".
  const char* stored;
  // In the order unread_count, unread_changed, has_mention, created: {3, false, true, false} is a
  // stored count of 3 left alone with the flag still raised.
  ChatRecordOutcome outcome;
  // name|is_group|last_message|last_ts|closed|has_mention afterwards.
  const char* row;
  bool outgoing = false;
  bool read = false;
  bool count_as_new = true;
  bool feedback = false;
};

// Each case stores its message before recording it. Every room knows the user as "me", so each
// "hey me" would raise the mention flag of a new message; the cases of "room@muc.x" run in
// order.
// clang-format off
const Case kCases[] = {
    {"a new one-to-one chat", "new@x", "new@x", "hi", 50, {}, nullptr,
     {1, true, false, true}, "|0|hi|50|0|0"},
    {"an older message keeps the preview", "older@x", "older@x", "old", 40, {},
     "0, '', 50, 0, 0, 0, 0", {1, true, false, false}, "|0|stored|50|0|0"},
    {"an equal time replaces the preview, reopens nothing", "equal@x", "equal@x", "same", 50, {},
     "0, '', 50, 1, 0, 0, 0", {1, true, false, false}, "|0|same|50|1|0"},
    {"a newer message reopens a one-to-one chat", "newer@x", "newer@x", "new", 60, {},
     "0, '', 50, 1, 0, 0, 0", {1, true, false, false}, "|0|new|60|0|0"},
    {"a closed room stays closed", "closed@muc.x", "Bob", "new", 60, {},
     "1, 'Closed', 50, 1, 0, 0, 0", {1, true, false, false}, "Closed|1|new|60|1|0"},
    {"a room message naming the user", "room@muc.x", "Bob", "hey me, look", 60, {}, nullptr,
     {1, true, true, false}, "Room|1|hey me, look|60|0|1"},
    {"an outgoing one keeps the raised flag", "room@muc.x", "Bob", "me too", 61, {}, nullptr,
     {1, false, true, false}, "Room|1|me too|61|0|1", true},
    {"an outgoing one", "out@muc.x", "Bob", "hey me", 60, {},
     "1, 'O', 10, 0, 0, 0, 0", {0, false, false, false}, "O|1|hey me|60|0|0", true},
    {"not counted as new", "quiet@muc.x", "Bob", "hey me", 60, true,
     "1, 'Q', 10, 0, 0, 0, 0", {1, true, false, false}, "Q|1|hey me|60|0|0", false, false, false},
    {"a read one", "read@muc.x", "Bob", "hey me", 60, {},
     "1, 'R', 10, 0, 0, 0, 0", {0, false, false, false}, "R|1|hey me|60|0|0", false, true},
    {"no time", "zero@muc.x", "Bob", "hey me", 0, {},
     "1, 'Z', NULL, 0, 0, 0, 0", {0, false, false, false}, "Z|1|hey me|0|0|0"},
    {"not after the read boundary", "seen@muc.x", "Bob", "hey me", 90, {},
     "1, 'S', 10, 0, 100, 0, 0", {0, false, false, false}, "S|1|hey me|90|0|0"},
    {"a one-to-one mention", "direct@x", "direct@x", "me@x: hello, me", 60, {}, nullptr,
     {1, true, false, true}, "|0|me@x: hello, me|60|0|0"},
    {"a given group flag", "given@muc.x", "given@muc.x", "x", 60, true, nullptr,
     {1, true, false, true}, "|1|x|60|0|0"},
    {"no sender keeps the flag", "kept@muc.x", "", "x", 60, {},
     "1, '', 10, 0, 0, 0, 0", {1, true, false, false}, "|1|x|60|0|0"},
    {"no sender on a new row", "nosender@x", "", "x", 60, {}, nullptr,
     {1, true, false, true}, "|0|x|60|0|0"},
    {"an occupant chat is named after the room", "room@muc.x/Bob", "room@muc.x/Bob", "psst", 60,
     {}, nullptr, {1, true, false, true}, "Bob (Room)|0|psst|60|0|0"},
    {"a stored name equal to the id is replaced", "room@muc.x/Cy", "room@muc.x/Cy", "x", 60, {},
     "0, 'room@muc.x/Cy', 10, 0, 0, 0, 0", {1, true, false, false}, "Cy (Room)|0|x|60|0|0"},
    {"another stored name stays", "room@muc.x/Di", "room@muc.x/Di", "x", 60, {},
     "0, 'Dee', 10, 0, 0, 0, 0", {1, true, false, false}, "Dee|0|x|60|0|0"},
    {"a notice for a stored chat", "noted@x", "", "note", 70, {},
     "0, 'N', 10, 0, 0, 1, 3", {3, false, true, false}, "N|0|stored|10|0|1",
     false, false, true, true},
    {"a notice for a missing chat", "notice@x", "", "note", 70, {}, nullptr,
     {0, false, false, true}, "|0|null|null|0|0", false, false, true, true},
};
// clang-format on

class ChatRecordTest : public test_support::DatabaseTest {
 protected:
  ChatRecordTest() {
    exec(
        "INSERT INTO chats (account, id, is_group, name, room_nick) VALUES"
        " ('me@x', 'room@muc.x', 1, 'Room', 'me')");
  }
};

TEST_F(ChatRecordTest, RecordsTheMessageInItsChat) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Null seeds nothing: the row is then missing, or is the one that the fixture or an earlier
    // case left.
    if (c.stored) {
      exec(
          std::string("INSERT INTO chats (account, id, is_group, name, last_ts, closed,"
                      " last_read_ts, has_mention, unread_count, last_message) VALUES ('me@x', '") +
          c.chat + "', " + c.stored + ", 'stored')");
    }
    XmppMessage m{.id = "m-" + std::to_string(n++), .chat_id = parse_jid<ChatId>(c.chat).value()};
    // An empty string starts with its terminator, so the sender stays unset.
    if (*c.sender) m.sender_id = MessageSender::from_str(c.sender).value();
    m.text = c.text;
    m.msg_type = enums::MessageType::Text;
    m.timestamp_unix = c.ts;
    m.is_outgoing = c.outgoing;
    m.read_receipt = c.read ? enums::ReadReceipt::Read : enums::ReadReceipt::None;
    m.is_client_feedback = c.feedback;
    // The unread count is recomputed from this table, so the row has to be there before the call.
    // The text is not among its columns; the preview and the mention can only come from `m`.
    exec(
        "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, read_receipt,"
        " is_client_feedback) VALUES ('me@x', '" +
        m.id + "', '" + c.chat + "', " + std::to_string(c.ts) + ", " + (c.outgoing ? "1" : "0") +
        ", '" + (c.read ? "Read" : "None") + "', " + (c.feedback ? "1" : "0") + ")");
    EXPECT_EQ(
        block(record_chat_from_message(pool(), "me@x", m, c.is_group, c.count_as_new)).value(),
        c.outcome);
    // Joining a NULL with || makes the whole string NULL, so the two columns that may be NULL are
    // spelled 'null', as the missing-chat notice expects.
    EXPECT_EQ(query_text(std::string("SELECT name || '|' || is_group || '|' ||"
                                     " COALESCE(last_message, 'null') || '|' ||"
                                     " COALESCE(last_ts, 'null') || '|' || closed || '|' ||"
                                     " has_mention FROM chats WHERE account = 'me@x' AND id = '") +
                         c.chat + "'"),
              c.row);
  }
}

// A mention by occupant id names the user only through the room's view: the id the user is
// known by and whether the room lets the sender's role mention people.
TEST_F(ChatRecordTest, TheRoomsViewDecidesExplicitMentions) {
  exec(
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, last_seen_at,"
      " nicks_json) VALUES ('me@x', 'room@muc.x', 'occ-me', 10, '[\"me\"]'),"
      " ('me@x', 'strict@muc.x', 'occ-me', 10, '[\"me\"]')");
  // Bob's role matters only in the strict room, where the permission row below lets moderators
  // alone mention individuals; as a participant he may not.
  exec(
      "INSERT INTO muc_occupants (account, room_jid, nick, role) VALUES"
      " ('me@x', 'strict@muc.x', 'Bob', 'participant')");
  exec(
      "INSERT INTO chats (account, id, is_group, name, room_nick) VALUES"
      " ('me@x', 'strict@muc.x', 1, 'Strict', 'me')");
  exec(
      "INSERT INTO muc_mention_permissions (account, room_jid, individual) VALUES"
      " ('me@x', 'strict@muc.x', 'moderators')");
  struct MentionCase {
    const char* chat;
    bool broken;  // the room's view cannot be read
    const char* text;
    bool mention;
  };
  // The broken cases come last because the dropped table is not restored.
  const MentionCase kMentionCases[] = {
      {"room@muc.x", false, "look", true},
      {"strict@muc.x", false, "look", false},
      {"room@muc.x", true, "look", false},
      {"room@muc.x", true, "look, me", true},
  };
  int n = 0;
  for (const MentionCase& c : kMentionCases) {
    SCOPED_TRACE(std::string(c.chat) + " " + c.text);
    // The second broken case finds the table already gone, hence IF EXISTS.
    if (c.broken) exec("DROP TABLE IF EXISTS muc_occupants");
    // A raised flag survives later messages, so without this reset the third case would report the
    // mention of the first.
    exec(std::string("UPDATE chats SET has_mention = 0 WHERE id = '") + c.chat + "'");
    XmppMessage m{.id = "x-" + std::to_string(n++), .chat_id = parse_jid<ChatId>(c.chat).value()};
    m.sender_id = MessageSender::from_str("Bob").value();
    m.text = c.text;
    m.msg_type = enums::MessageType::Text;
    // `n` was already increased for the id, so the times run from 101 to 104 and each message is
    // newer than the one before.
    m.timestamp_unix = 100 + n;
    // "look" does not contain the nick, so only this target can raise the flag. "look, me" raises
    // it through the text even when the room's view cannot be read.
    m.explicit_mentions.push_back(
        {.target = {tessarin_core::models::MentionTarget::Individual{.occupant_id = "occ-me"}}});
    exec("INSERT INTO messages (account, uid, chat_id, ts) VALUES ('me@x', '" + m.id + "', '" +
         c.chat + "', " + std::to_string(m.timestamp_unix) + ")");
    auto outcome = block(record_chat_from_message(pool(), "me@x", m, std::nullopt, true));
    // An unreadable room view must not fail the recording, so this holds for the broken cases too.
    // It also ends the test before an error result is dereferenced.
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->has_mention, c.mention);
  }
}

}  // namespace chat_record_test
}  // namespace
}  // namespace tessarin_data::db::chat
