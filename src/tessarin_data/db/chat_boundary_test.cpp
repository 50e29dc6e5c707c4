#include "tessarin_data/db/chat_boundary.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessarin_data/db/message_read_marker.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::chat {
namespace {

class ReadBoundaryTest : public test_support::DatabaseTest {
 protected:
  ReadBoundaryTest() {
    // Incoming u1..u4 at 10, 20, 20, 30; an own message at 25; an attachment of u1 at 15; a
    // feedback notice named like a marker at 40; an incoming message of another chat.
    exec(R"(
      INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, stanza_id, origin_id,
                            attached_to, is_client_feedback) VALUES
        ('me@x', 'u1', 'a@x', 10, 0, 's1', 'o1', '', 0),
        ('me@x', 'u2', 'a@x', 20, 0, 's2', 'o2', '', 0),
        ('me@x', 'u3', 'a@x', 20, 0, '', '', '', 0),
        ('me@x', 'u4', 'a@x', 30, 0, '', '', '', 0),
        ('me@x', 'own', 'a@x', 25, 1, '', '', '', 0),
        ('me@x', 'att', 'a@x', 15, 0, '', '', 'u1', 0),
        ('me@x', 'note', 'a@x', 40, 0, 'fb', '', '', 1),
        ('me@x', 'b1', 'b@x', 5, 0, '', '', '', 0);
      INSERT INTO chats (account, id, unread_count, has_mention) VALUES ('me@x', 'a@x', 4, 1);
    )");
  }
  std::optional<ReadBoundaryUpdate> apply(const std::string& id) {
    return block(apply_displayed_marker(pool(), "me@x", "a@x", id)).value();
  }
  std::string read_uids() {
    return query_text(
               "SELECT group_concat(uid) FROM (SELECT uid FROM messages WHERE chat_id = 'a@x'"
               " AND read_receipt = 'Read' ORDER BY uid)")
        .value_or("");
  }
  std::string boundary() {
    return query_text("SELECT last_read_ts FROM chats WHERE id = 'a@x'").value_or("none");
  }
};

TEST_F(ReadBoundaryTest, AMarkerFoundByAnyIdMovesTheBoundaryAndMarksUpToIt) {
  // By origin id: equal times count as read; the attachment is marked but not listed.
  auto update = apply("o2").value();
  EXPECT_EQ(boundary(), "20");
  EXPECT_EQ(update.unread_count, 1);
  EXPECT_TRUE(update.has_mention);
  std::vector<std::string> listed = update.read_uids;
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(read_uids(), "att,u1,u2,u3");

  // An older marker (by stanza id) keeps the boundary, lists nothing new, still recounts.
  exec("UPDATE messages SET read_receipt = 'None' WHERE uid = 'u1'");
  exec("UPDATE chats SET unread_count = 9 WHERE id = 'a@x'");
  update = apply("s1").value();
  EXPECT_EQ(boundary(), "20");
  EXPECT_EQ(update.read_uids, std::vector<std::string>{"u1"});
  EXPECT_EQ(update.unread_count, 1);

  // An own message by uid moves the boundary past everything; the mention clears with the count.
  update = apply("own").value();
  EXPECT_EQ(boundary(), "25");
  update = apply("u4").value();
  EXPECT_EQ(update.unread_count, 0);
  EXPECT_FALSE(update.has_mention);
  EXPECT_EQ(read_uids(), "att,u1,u2,u3,u4");
}

TEST_F(ReadBoundaryTest, UnknownIdsAndFeedbackNoticesWriteNothing) {
  EXPECT_EQ(apply("missing"), std::nullopt);
  EXPECT_EQ(apply("fb"), std::nullopt);
  EXPECT_EQ(apply("b1"), std::nullopt);  // another chat's message
  EXPECT_EQ(apply(""), std::nullopt);    // not the rows without a stanza or origin id
  EXPECT_EQ(boundary(), "0");
  EXPECT_EQ(read_uids(), "");
}

TEST_F(ReadBoundaryTest, AChatWithoutARowGetsOneHoldingTheBoundary) {
  auto update = block(apply_displayed_marker(pool(), "me@x", "b@x", "b1")).value().value();
  EXPECT_EQ(update.read_uids, std::vector<std::string>{"b1"});
  EXPECT_EQ(query_text("SELECT last_read_ts || '|' || name || '|' || unread_count || '|' ||"
                       " COALESCE(last_ts, 'null') FROM chats WHERE id = 'b@x'"),
            "5||0|null");
}

TEST_F(ReadBoundaryTest, AMarkerBeforeItsMessageIsHeldUntilTheFlush) {
  const auto boundary_step = [&](const std::string& id) {
    return block(inbound_effects::apply_displayed_boundary(pool(), "me@x", "a@x", id)).value();
  };
  const auto flush = [&] {
    return block(flush_pending_mds_for_chat(pool(), "me@x", "a@x")).value();
  };
  EXPECT_EQ(flush(), std::nullopt);  // nothing held
  EXPECT_EQ(boundary_step("early"), std::nullopt);
  EXPECT_EQ(boundary_step("later"), std::nullopt);  // the newest held marker wins
  EXPECT_EQ(boundary_step(""), std::nullopt);       // names nothing, displaces nothing
  EXPECT_EQ(query_text("SELECT group_concat(stanza_id) FROM mds_displayed"), "later");
  EXPECT_EQ(flush(), std::nullopt);  // still missing: stays held
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM mds_displayed"), "1");

  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, stanza_id) VALUES"
      " ('me@x', 'u5', 'a@x', 35, 'later')");
  const auto update = flush().value();
  EXPECT_EQ(boundary(), "35");
  EXPECT_EQ(update.unread_count, 0);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM mds_displayed"), "0");

  // A marker whose message is there applies at once and holds nothing.
  EXPECT_TRUE(boundary_step("u1").has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM mds_displayed"), "0");
}

}  // namespace
}  // namespace tessarin_data::db::chat
