/*
 * Tests the pass that derives chat rows from stored messages, along with the unread recount and
 * the last-message query. The first fixture seeds rows with plain SQL, runs the pass and reads
 * values back as text. The second keeps two databases, applies the same changes to both, repairs
 * one chat by chat with reference_pass and the other with repair_account_scoped_chats, and
 * compares full dumps of their chats tables. Triggers in the second database count writes to
 * chats, which lets the test show that a repeated pass writes nothing.
 */
#include "tessarin_data/db/chat.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessarin_data/db/account.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::chat {
namespace {

// Starts with the one account the helpers write and read under. The helpers build SQL by joining
// strings, so ids and uids must not contain a quote.
class RepairTest : public test_support::DatabaseTest {
 protected:
  RepairTest() { exec("INSERT INTO accounts (jid) VALUES ('me@x')"); }

  // The extra columns and values are spliced in behind the fixed ones, so both must begin with a
  // comma and list the same number of entries. The body is made from the uid, so a preview shows
  // which message it came from.
  void message(const std::string& chat, const std::string& uid, std::int64_t ts,
               const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO messages (account, uid, chat_id, body, ts, msg_type" + extra_columns +
         ") VALUES ('me@x', '" + uid + "', '" + chat + "', 'body " + uid + "', " +
         std::to_string(ts) + ", 'text'" + extra_values + ")");
  }
  // A failed ASSERT returns from this helper only; the test that called it goes on to its own
  // checks.
  void repair() { ASSERT_TRUE(block(repair_account_scoped_chats(pool())).has_value()); }
  // The column may be any SQL expression. Tests join several values with a bar to check them at
  // once; as NULL joined to anything is NULL, such a match also proves that no part was NULL.
  // Without a row the result is nullopt.
  std::optional<std::string> chat(const std::string& id, const std::string& column) {
    return query_text("SELECT " + column + " FROM chats WHERE account = 'me@x' AND id = '" + id +
                      "'");
  }
};

// The pass walks the accounts table, so a message whose account is not listed there gets no chat
// row.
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
  // u4 is attached to another message and u5 is client feedback. Both are newer than u3, yet
  // neither becomes the preview or counts as unread, which leaves u1, u2 and u3 for a count of 3.
  message("friend@x", "u4", 30, ", attached_to", ", 'u1'");
  message("friend@x", "u5", 40, ", is_client_feedback", ", 1");
  // Feedback alone does not make a chat, so this id must end up without a row.
  message("feedback@x", "f1", 50, ", is_client_feedback", ", 1");
  repair();
  EXPECT_EQ(chat("friend@x", "last_message || '|' || last_ts || '|' || last_message_type"),
            "body u3|20|text");
  // The gap between the first two bars is the name, which is empty and not NULL for a direct chat
  // that had no row before.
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
  // None of the three counts: a1 is at the read mark of 20 and only later times are unread, a2 is
  // outgoing, a3 has its receipt. With the count at 0 the stored mention is cleared as well.
  EXPECT_EQ(chat("a@x", "unread_count || '|' || has_mention"), "0|0");
  // b1 is at the mark and b2 is one past it, so the count is 1 and the mention stays.
  EXPECT_EQ(chat("b@x", "unread_count || '|' || has_mention"), "1|1");
  // The recount of a single chat must agree with what the pass has just stored.
  auto recount = block(recount_unread(pool(), "me@x", "b@x")).value();
  EXPECT_EQ(recount.count, 1);
  EXPECT_TRUE(recount.has_mention);
  // A chat without a row is no error: it counts as zero unread and no mention.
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
  // A stored name equal to the id counts as no name, so it is replaced by the occupant's nickname
  // and the room's name. Bobby differs from its id and is kept below.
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
  // plain@x is a known chat but no group chat, so its name is used alone, without the part after
  // the slash.
  EXPECT_EQ(chat("plain@x/Ann", "name"), "Plain");
  EXPECT_EQ(chat("unknown@muc.x/Ann", "name"), "");
  // In the group-chat set itself: a group chat, no whisper name.
  EXPECT_EQ(chat("listed@muc.x/Cy", "name || '|' || is_group"), "|1");
}

TEST_F(RepairTest, StoredIdsAreUsedAsStoredAndMalformedOnesSkipped) {
  message("Friend@Example.ORG", "u1", 10);
  // This id has nothing before the at sign and does not parse. The pass must step over it and
  // still succeed, not stop.
  message("@example.org", "u2", 10);
  repair();
  EXPECT_EQ(chat("Friend@Example.ORG", "last_message || '|' || unread_count"), "body u1|1");
  // No row under the normalised form: it would be a chat without messages.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM chats"), "1");
}

TEST_F(RepairTest, AFailureStopsThePassWithItsContext) {
  message("a@x", "a1", 10);
  message("b@x", "b1", 10);
  // The trigger makes SQLite reject the row of b@x alone, so the failure comes from within the
  // pass, after the chats have been listed.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON chats WHEN NEW.id = 'b@x'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Goes through run_migrations, so the text checked below is the one its callers get: the name of
  // the step, then SQLite's own message.
  auto failed = block(run_migrations(pool()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "repair account-scoped chats: refused");
  EXPECT_EQ(chat("b@x", "id"), std::nullopt);
}

// a3 is inserted last but a2 has the highest time, so a2 must win: insertion order does not decide
// between different times. b@x holds only an attached message and drops out of the list.
TEST_F(RepairTest, LastMessagePerChatGivesOneNewestRowPerChat) {
  message("a@x", "a1", 10);
  message("a@x", "a2", 30);
  message("a@x", "a3", 20);
  message("b@x", "b1", 5, ", attached_to", ", 'x'");
  auto rows = block(message::last_message_per_chat(pool(), "me@x")).value();
  // Has to stop the test on a mismatch, since the lines below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].chat_id, "a@x");
  EXPECT_EQ(rows[0].uid, "a2");
  EXPECT_EQ(rows[0].body, "body a2");
  EXPECT_EQ(rows[0].ts, 30);
}

// The pass as it was before it read all chats in one statement, as the reference: the chat list
// of last_message_per_chat, then each chat's refresh with its own statements.
rt::Task<base::Result<void>> reference_pass(Pool pool) {
  auto accounts_task = account::list_accounts(pool);
  auto accounts = co_await std::move(accounts_task);
  if (!accounts) co_return std::move(accounts.error());
  for (const std::string& account : *accounts) {
    std::set<std::string> groups;
    std::vector<message::LastMessageRow> chats;
    // Reads the group set and the chat list in one call, before any chat of the account is
    // refreshed. A row that a refresh writes later therefore does not alter the set.
    auto listed = co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
      for (auto& id : sql::collect(
               db, "SELECT id FROM chats WHERE account = ?1 AND is_group = 1",
               [](SQLite::Statement& row) { return sql::text(row, 0); }, account)) {
        groups.insert(std::move(id));
      }
      chats = message::last_message_per_chat(db, account);
      return base::ok();
    });
    if (!listed) co_return listed;
    for (const auto& row : chats) {
      const auto parsed =
          tessarin_core::models::parse_jid<tessarin_core::models::ChatId>(row.chat_id);
      // An id that does not parse is skipped, not reported, so one malformed id cannot keep the
      // other chats from being refreshed.
      if (!parsed) continue;
      // Passes the id as stored next to its parsed form, because the two can differ in spelling,
      // and looks up the group set by the stored one.
      auto refresh = refresh_chat_from_messages(pool, account, row.chat_id, *parsed,
                                                groups.contains(row.chat_id));
      auto refreshed = co_await std::move(refresh);
      // The first failure ends the pass, the remaining accounts included.
      if (!refreshed) co_return refreshed;
    }
  }
  co_return base::ok();
}

// The same database twice: one repaired by the reference, one by the pass, after each change.
class RepairReferenceTest : public test_support::DatabaseTest {
 protected:
  // Throws where a test body would assert: the ASSERT macros need a function returning void, and
  // this one also runs in the member initialisers.
  Pool open() {
    auto pool = block(open_in_memory());
    if (!pool) throw std::runtime_error(pool.error().to_string());
    return *pool;
  }

  void exec_on(const Pool& pool, const std::string& sql) {
    auto done = block(pool.run([&](SQLite::Database& db) -> base::Result<void> {
      // exec runs all statements in the string one after another, so a single change can hold
      // several.
      db.exec(sql);
      return base::ok();
    }));
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  // Every column of every row of `chats`, with its type.
  std::vector<std::string> chats(const Pool& pool) {
    return block(pool.run([](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
             // The fixed order makes two dumps comparable element by element, whatever order the
             // rows were written in.
             return sql::collect(
                 db, "SELECT * FROM chats ORDER BY account, id", [](SQLite::Statement& row) {
                   std::string text;
                   for (int i = 0; i < row.getColumnCount(); ++i) {
                     const SQLite::Column c = row.getColumn(i);
                     // The type code stands beside the text because the text alone hides it: the
                     // integer 5 dumps as 1:5, the string '5' as 3:5. A row with the right text
                     // under the wrong type thus counts as different.
                     text += std::string(c.getName()) + "=" + std::to_string(c.getType()) + ":" +
                             c.getString() + " ";
                   }
                   return text;
                 });
           }))
        .value();
  }

  // Works only on a database that has the chat_writes table, which the test creates in repaired_
  // alone; elsewhere the query fails and value() throws.
  std::int64_t writes(const Pool& pool) {
    return block(pool.run([](SQLite::Database& db) -> base::Result<std::int64_t> {
             return db.execAndGet("SELECT n FROM chat_writes").getInt64();
           }))
        .value();
  }

  // The comparison needs two databases that share nothing, so each member opens its own.
  Pool reference_ = open();
  Pool repaired_ = open();
};

// Accounts, chats with and without rows, group chats and rooms made during the pass, private
// chats with occupants, bookmarks, ids as stored (not normalised, malformed, empty, a blob),
// times that tie, attached and feedback messages, and values of unusual types.
constexpr const char* kVariedDatabase = R"(
INSERT INTO accounts (jid) VALUES ('me@x'), ('other@y'), ('empty@z');
INSERT INTO chats (account, id, is_group, name, last_message, last_ts, last_message_type,
                   unread_count, has_mention, last_read_ts) VALUES
  ('me@x', 'friend@x', 0, 'Friend', 'stale', 1, 'text', 5, 1, 20),
  ('me@x', 'room@muc.x', 1, 'The Room', NULL, NULL, NULL, 0, 0, 0),
  ('me@x', 'odd@muc.x', 2, '', NULL, NULL, NULL, 0, 0, 0),
  ('me@x', 'room@muc.x/Ann', 0, 'room@muc.x/Ann', NULL, NULL, NULL, 0, 0, 0),
  ('me@x', 'room@muc.x/Bob', 0, 'Bobby', NULL, NULL, NULL, 0, 1, 0),
  ('me@x', 'gone@x', 0, 'Gone', 'kept', 3, 'text', 2, 1, 0),
  ('me@x', 'listed@muc.x/Cy', 1, '', NULL, NULL, NULL, 0, 0, 0),
  ('other@y', 'friend@x', 0, '', NULL, NULL, NULL, 0, 0, 0);
INSERT INTO bookmarks (account, room_jid, name) VALUES
  ('me@x', 'booked@muc.x', 'Booked'), ('me@x', 'made@muc.x', 'Made Room');
INSERT INTO messages (account, uid, chat_id, body, ts, msg_type, is_outgoing, read_receipt,
                      attached_to, is_client_feedback) VALUES
  ('me@x', 'f1', 'friend@x', 'one', 10, 'text', 0, 'None', '', 0),
  ('me@x', 'f2', 'friend@x', 'two', 30, 'text', 0, 'None', '', 0),
  ('me@x', 'f3', 'friend@x', 'three', 30, 'image', 1, 'None', '', 0),
  ('me@x', 'f4', 'friend@x', 'four', 25, 'text', 0, 'Read', '', 0),
  ('me@x', 'f5', 'friend@x', 'five', 40, 'text', 0, 'None', 'f1', 0),
  ('me@x', 'f6', 'friend@x', 'six', 50, 'text', 0, 'None', '', 1),
  ('me@x', 'r1', 'room@muc.x', 'in the room', 5, 'text', 0, 'None', '', 0),
  ('me@x', 'a1', 'room@muc.x/Ann', 'from Ann', 6, 'text', 0, 'None', '', 0),
  ('me@x', 'b1', 'room@muc.x/Bob', 'from Bob', 7, 'text', 0, 'None', '', 0),
  ('me@x', 'm1', 'made@muc.x', 'made', 8, 'text', 0, 'None', '', 0),
  ('me@x', 'd1', 'made@muc.x/Dan', 'from Dan', 9, 'text', 0, 'None', '', 0),
  ('me@x', 'y1', 'ROOM@muc.x/Fay', 'from Fay', 9, 'text', 0, 'None', '', 0),
  ('me@x', 'o1', 'odd@muc.x', 'odd room', 4, 'text', 0, 'None', '', 0),
  ('me@x', 'e1', 'odd@muc.x/Eve', 'from Eve', 4, 'text', 0, 'None', '', 0),
  ('me@x', 'g1', 'booked@muc.x/Gus', 'from Gus', 3, 'text', 0, 'None', '', 0),
  ('me@x', 'c1', 'listed@muc.x/Cy', 'from Cy', 3, 'text', 0, 'None', '', 0),
  ('me@x', 'n1', 'Friend@Example.ORG', 'unnormalised', 11, 'text', 0, 'None', '', 0),
  ('me@x', 'x1', '@example.org', 'malformed', 12, 'text', 0, 'None', '', 0),
  ('me@x', 'x2', 'a@b/', 'malformed', 12, 'text', 0, 'None', '', 0),
  ('me@x', 'x3', '', 'no chat', 12, 'text', 0, 'None', '', 0),
  ('me@x', 'q1', 'fb@x', 'feedback', 12, 'text', 0, 'None', '', 1),
  ('me@x', 'q2', 'att@x', 'attached', 12, 'text', 0, 'None', 'zz', 0),
  ('me@x', 'z1', CAST('blob@x' AS BLOB), 'a blob id', 13, 'text', 0, 'None', '', 0),
  ('me@x', 'z2', 'dup@x', 'text id', 14, 'text', 0, 'None', '', 0),
  ('me@x', 'z3', CAST('dup@x' AS BLOB), 'blob id', 15, 'text', 0, 'None', '', 0),
  ('me@x', 't1', 'real@x', 'real time', 1.5, 'text', 0, 'None', '', 0),
  ('me@x', 't2', 'text@x', 'text time', 'abc', 'text', 0, 'None', '', 0),
  ('other@y', 'o-1', 'friend@x', 'other account', 60, 'text', 0, 'None', '', 0);
)";

TEST_F(RepairReferenceTest, GivesTheRowsOfTheChatByChatRefreshAndWritesOnlyWhatDiffers) {
  // The pass writes are counted in the repaired database only.
  exec_on(repaired_,
          "CREATE TABLE chat_writes (n INTEGER NOT NULL); INSERT INTO chat_writes VALUES (0);"
          "CREATE TRIGGER chat_inserted AFTER INSERT ON chats"
          " BEGIN UPDATE chat_writes SET n = n + 1; END;"
          "CREATE TRIGGER chat_updated AFTER UPDATE ON chats"
          " BEGIN UPDATE chat_writes SET n = n + 1; END;");
  const std::pair<const char*, std::string> changes[] = {
      {"a varied database", kVariedDatabase},
      {"nothing", ""},
      {"new messages, reads and mentions",
       "INSERT INTO messages (account, uid, chat_id, body, ts) VALUES"
       " ('me@x', 'f7', 'friend@x', 'seven', 60), ('me@x', 'a2', 'room@muc.x/Ann', 'more', 70);"
       "UPDATE messages SET read_receipt = 'Read' WHERE uid = 'f2';"
       "UPDATE chats SET last_read_ts = 6 WHERE id = 'room@muc.x/Ann';"
       "UPDATE chats SET has_mention = 1 WHERE id IN ('friend@x', 'made@muc.x/Dan')"},
      {"rooms and names",
       "UPDATE chats SET is_group = 1 WHERE id = 'odd@muc.x';"
       "UPDATE bookmarks SET name = 'Renamed' WHERE room_jid = 'made@muc.x';"
       "DELETE FROM chats WHERE id IN ('made@muc.x', 'made@muc.x/Dan');"
       "UPDATE chats SET name = '' WHERE id = 'room@muc.x/Bob';"
       "INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'booked@muc.x', 1)"},
      {"values of other types",
       "UPDATE chats SET last_ts = 'late' WHERE id = 'friend@x';"
       "UPDATE chats SET unread_count = 'none' WHERE id = 'real@x';"
       "UPDATE chats SET name = CAST('A' AS BLOB) WHERE id = 'room@muc.x/Ann';"
       "UPDATE chats SET last_message = CAST(last_message AS BLOB) WHERE id = 'room@muc.x';"
       "UPDATE chats SET is_group = '1' WHERE id = 'listed@muc.x/Cy'"},
      {"messages that leave the list",
       "DELETE FROM messages WHERE account = 'me@x' AND chat_id = 'friend@x';"
       "UPDATE messages SET is_client_feedback = 1 WHERE chat_id = 'room@muc.x/Ann'"},
  };
  for (const auto& [what, sql] : changes) {
    // Adds the name of the change to a failure message, since the checks below are the same in
    // each round.
    SCOPED_TRACE(what);
    if (!sql.empty()) {
      exec_on(reference_, sql);
      exec_on(repaired_, sql);
    }
    ASSERT_TRUE(block(reference_pass(reference_)).has_value());
    ASSERT_TRUE(block(repair_account_scoped_chats(repaired_)).has_value());
    // Taken once the reference has run and used twice: against the first pass, and against the
    // repeat, which must leave the rows as they were.
    const auto expected = chats(reference_);
    EXPECT_EQ(chats(repaired_), expected);
    // Once repaired, a pass finds every row as derived and writes nothing.
    const std::int64_t before = writes(repaired_);
    // This second run has no new input, so the counter must not move. A pass that rewrote rows
    // with equal values would yield the same dump and be caught only by the counter.
    ASSERT_TRUE(block(repair_account_scoped_chats(repaired_)).has_value());
    EXPECT_EQ(writes(repaired_), before);
    EXPECT_EQ(chats(repaired_), expected);
  }
  // Gives the equality checks their meaning: had the triggers never fired, the counter would stay
  // at 0 and each of those checks would pass without proving anything.
  EXPECT_GT(writes(repaired_), 0);
}

}  // namespace
}  // namespace tessarin_data::db::chat
