/*
 * Checks how messages are stored, found by id and split into pages, mostly on a held connection
 * and now and then through the pool overloads. Tables of cases run against rows inserted at the
 * start of a test, and results are compared as uids or as column text read back from the database.
 */
#include "tessarin_data/db/message_lookup.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/message.hpp"
#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace message_lookup_test {

using namespace test_support;
using tessarin_core::enums::ReadReceipt;
using tessarin_core::enums::SendStatus;

// Reduces pages of chat a@x to their uids, so that one comparison checks both which messages a
// page holds and their order.
class LookupTest : public MessageStoreTest {
 protected:
  std::vector<std::string> uids(const std::vector<XmppMessage>& page) {
    std::vector<std::string> out;
    for (const auto& m : page) out.push_back(m.id);
    return out;
  }
  std::vector<std::string> after(PageAnchor anchor) {
    return uids(run(
        [&](SQLite::Database& db) { return load_messages_after(db, kAccount, "a@x", anchor); }));
  }
  std::vector<std::string> before(PageAnchor anchor) {
    return uids(run(
        [&](SQLite::Database& db) { return load_messages_before(db, kAccount, "a@x", anchor); }));
  }
};

TEST_F(LookupTest, DuplicatesByUidStanzaIdOrOriginIdPerChatAreNotStored) {
  auto first = message("a@x", "u1");
  first.stanza_id = "s1";
  first.origin_id = "o1";
  ASSERT_TRUE(insert(first));

  struct Case {
    const char* what;
    std::string chat, uid, stanza_id, origin_id;
    bool stored;
  };
  // The cases share one store, so a row stored by one is still there for the next. The two cases
  // with empty ids rely on this: u7 would be refused if empty ids collided with those of u6.
  const Case cases[] = {
      {"same uid, other chat (uid clash)", "b@x", "u1", "", "", false},
      {"same stanza id, same chat", "a@x", "u2", "s1", "", false},
      {"same origin id, same chat", "a@x", "u3", "", "o1", false},
      {"same stanza id, other chat", "b@x", "u4", "s1", "", true},
      {"same origin id, other chat", "b@x", "u5", "", "o1", true},
      {"empty ids", "a@x", "u6", "", "", true},
      {"empty ids again", "a@x", "u7", "", "", true},
      {"empty uid", "a@x", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto m = message(c.chat, c.uid);
    m.stanza_id = c.stanza_id;
    m.origin_id = c.origin_id;
    m.text = "second";
    EXPECT_EQ(insert(m), c.stored) << c.what;
  }
  // The refused inserts carried the text "second" and one named chat b@x, so this shows that the
  // first row kept its body and its chat.
  EXPECT_EQ(column("u1", "body || '|' || chat_id"), "body u1|a@x");
}

TEST_F(LookupTest, SyncedOwnRoomMessageIsStoredAsSent) {
  exec("INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1)");
  struct Case {
    std::string chat, kind;
    SendStatus status;
    const char* stored;
  };
  // Only the outgoing room message without a send status gets the "Sent" receipt; a pending one
  // and a direct message keep "None".
  const Case cases[] = {
      {"room@muc.x", "groupchat", SendStatus::None, "Sent"},
      {"room@muc.x", "groupchat", SendStatus::Pending, "None"},
      {"a@x", "chat", SendStatus::None, "None"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto m = message(c.chat, "n" + std::to_string(++n));
    m.kind = c.kind;
    m.is_outgoing = true;
    m.send_status = c.status;
    ASSERT_TRUE(insert(m));
    EXPECT_EQ(column(m.id, "read_receipt"), c.stored) << m.id;
  }
}

TEST_F(LookupTest, IdsResolvePerChatPreferringTheUid) {
  auto one = message("a@x", "x1");
  auto two = message("a@x", "x2");
  // Now "x1" is the uid of one row and the stanza id of another in the same chat, so only the
  // order of preference decides the lookups below.
  two.stanza_id = "x1";
  auto other = message("b@x", "b1");
  other.stanza_id = "s-b";
  for (const auto& m : {one, two, other}) ASSERT_TRUE(insert(m));

  auto resolve = [&](const std::string& chat, const std::string& id) {
    return run([&](SQLite::Database& db) { return resolve_message_uid(db, kAccount, chat, id); });
  };
  EXPECT_EQ(resolve("a@x", "x1"), "x1");
  EXPECT_EQ(resolve("a@x", "s-b"), std::nullopt);
  EXPECT_EQ(resolve("b@x", "s-b"), "b1");
  EXPECT_EQ(resolve("a@x", ""), std::nullopt);

  auto load = [&](const std::string& chat, const std::string& id) {
    return run([&](SQLite::Database& db) { return load_message_by_id(db, kAccount, chat, id); });
  };
  EXPECT_EQ(load("a@x", "x1")->id, "x1");
  EXPECT_EQ(load("b@x", "s-b")->id, "b1");
  EXPECT_EQ(load("a@x", "s-b"), std::nullopt);  // stanza ids are unique only per chat
  EXPECT_EQ(load("a@x", ""), std::nullopt);
  EXPECT_FALSE(run([&](SQLite::Database& db) { return message_exists(db, kAccount, ""); }));
  EXPECT_TRUE(block(message_exists(pool(), kAccount, "b1")).value());
}

TEST_F(LookupTest, PagesOrderEqualTimestampsByInsertion) {
  // p1@10, p2@20, p3@20, p4@20, p5@30; an attachment at 20 is never part of a page.
  for (auto [id, ts] : {std::pair{"p1", 10}, {"p2", 20}, {"p3", 20}, {"p4", 20}, {"p5", 30}}) {
    ASSERT_TRUE(insert(message("a@x", id, ts)));
  }
  // The insert does not write attached_to, so the row goes in as an ordinary message and becomes
  // an attachment through the update that follows.
  ASSERT_TRUE(insert(message("a@x", "att", 20)));
  exec("UPDATE messages SET attached_to = 'p2' WHERE uid = 'att'");

  using V = std::vector<std::string>;
  struct Case {
    PageAnchor anchor;
    V after, before;
  };
  // With limit 1, the page before p3 is p2 and not p1, because the nearest message counts. The
  // unknown uid "nope" loses all messages at 20, and "p3" without a time is ignored. Limit 10
  // leaves blank slots to drop, limit 5 fills every slot, and -1 takes the path without slots.
  const Case cases[] = {
      {{20, "p3", 10}, V{"p4", "p5"}, V{"p1", "p2"}},
      {{20, "p3", 1}, V{"p4"}, V{"p2"}},
      {{20, std::nullopt, 10}, V{"p2", "p3", "p4", "p5"}, V{"p1"}},
      {{20, "nope", 10}, V{"p5"}, V{"p1"}},
      {{std::nullopt, "p3", 2}, V{"p1", "p2"}, V{"p4", "p5"}},
      {{std::nullopt, std::nullopt, 10},
       V{"p1", "p2", "p3", "p4", "p5"},
       V{"p1", "p2", "p3", "p4", "p5"}},
      {{std::nullopt, std::nullopt, 5},
       V{"p1", "p2", "p3", "p4", "p5"},
       V{"p1", "p2", "p3", "p4", "p5"}},
      {{std::nullopt, std::nullopt, 0}, V{}, V{}},
      // SQLite reads a negative limit as none.
      {{std::nullopt, std::nullopt, -1},
       V{"p1", "p2", "p3", "p4", "p5"},
       V{"p1", "p2", "p3", "p4", "p5"}},
  };
  for (const auto& c : cases) {
    // The -1 and "-" stand for an absent time and uid in the failure label only.
    const std::string label = std::to_string(c.anchor.ts.value_or(-1)) + "/" +
                              c.anchor.uid.value_or("-") + "/" + std::to_string(c.anchor.limit);
    EXPECT_EQ(after(c.anchor), c.after) << label;
    EXPECT_EQ(before(c.anchor), c.before) << label;
  }
  // The pool overload must give the same order: the newest two messages, older one first.
  auto page = block(load_messages_before(pool(), kAccount, "a@x", {std::nullopt, {}, 2}));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(uids(*page), (V{"p4", "p5"}));
}

TEST_F(LookupTest, LastMessagePerChatLeavesOutAttachmentsAndFeedback) {
  ASSERT_TRUE(insert(message("a@x", "a1", 10)));
  auto feedback = message("a@x", "a2", 20);
  // Feedback at 20 and the later attachment at 30 are both newer than a1, so a1 at 10 is the
  // answer only if both are passed over.
  feedback.is_client_feedback = true;
  ASSERT_TRUE(insert(feedback));
  ASSERT_TRUE(insert(message("a@x", "a3", 30)));
  exec("UPDATE messages SET attached_to = 'a1' WHERE uid = 'a3'");
  // Chat f@x holds nothing but feedback, so it must be missing from the result rather than appear
  // with an empty entry.
  auto only_feedback = message("f@x", "f1", 40);
  only_feedback.is_client_feedback = true;
  ASSERT_TRUE(insert(only_feedback));

  // A row without a chat (written before chat ids were checked) names no chat.
  exec("INSERT INTO messages (uid, account, chat_id, ts) VALUES ('x1', 'me@x', '', 50)");

  auto rows = block(last_message_per_chat(pool(), kAccount)).value();
  // Three chat ids are stored, a@x, f@x and the empty one, but only a@x has a message that counts.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].uid, "a1");
  // The feedback row is part of the pages, the attachment is not.
  auto page = run([&](SQLite::Database& db) {
    return load_messages_after(db, kAccount, "a@x", {std::nullopt, {}, 10});
  });
  EXPECT_EQ(uids(page), (std::vector<std::string>{"a1", "a2"}));
}

}  // namespace message_lookup_test
}  // namespace
}  // namespace tessarin_data::db::message
