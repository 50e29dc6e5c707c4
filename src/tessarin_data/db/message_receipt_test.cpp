/*
 * Exercises receipt levels, held markers and reader rows against a test message store. The fixture
 * fills one chat with messages at known times, so the expected strings can be read off the
 * timeline, and markers go through apply_read_marker so that raising, holding and reader storage
 * are tested together. Within a test the steps build on each other: a level raised early decides
 * what later markers can still change.
 */
#include "tessarin_data/db/message_receipt.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/message_read_marker.hpp"
#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace message_receipt_test {

using namespace test_support;
using inbound_effects::Reader;
using inbound_effects::ReadMarker;

class ReceiptTest : public MessageStoreTest {
 protected:
  // Five sent own messages s1..s5 of bob@x at 10..50, and an incoming one at 35.
  ReceiptTest() {
    for (int i = 1; i <= 5; ++i) sent("bob@x", "s" + std::to_string(i), i * 10);
    // The incoming message falls between s3 at 30 and s4 at 40, so it is the fourth entry of
    // receipts(). EXPECT is used because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(insert(message("bob@x", "in", 35, "bob@x")));
  }
  void sent(const std::string& chat, const std::string& uid, std::int64_t ts) {
    auto m = message(chat, uid, ts);
    m.is_outgoing = true;
    m.read_receipt = ReadReceipt::Sent;
    ASSERT_TRUE(insert(m));
  }
  std::string receipts() {
    // The inner query sorts by time so that group_concat joins the levels in timeline order.
    return query_text(
               "SELECT group_concat(read_receipt, ',') FROM (SELECT read_receipt FROM"
               " messages WHERE chat_id = 'bob@x' ORDER BY ts)")
        .value_or("");
  }
  std::vector<UpdatedReceipt> mark(const std::string& id, ReadReceipt receipt,
                                   std::optional<Reader> reader = std::nullopt,
                                   const std::string& chat = "bob@x") {
    // Runs the synchronous version with a fixed time of 1000, so held markers get a known
    // created_ts instead of the clock's.
    return run([&](SQLite::Database& db) {
      return inbound_effects::apply_read_marker(db, kAccount, ReadMarker{reader, receipt, chat, id},
                                                1000);
    });
  }
};

TEST_F(ReceiptTest, MarkersRaiseCumulativelyAndNeverLower) {
  // The anchor s3 is at 30, so s1, s2 and s3 rise. The incoming message stays None and the later
  // ones stay Sent.
  EXPECT_EQ(mark("s3", ReadReceipt::Read).size(), 3u);
  EXPECT_EQ(receipts(), "Read,Read,Read,None,Sent,Sent");
  // The anchor s5 covers all five own messages, but s1 to s3 are already Read, so only s4 and s5
  // are raised.
  auto raised = mark("s5", ReadReceipt::Delivered);
  EXPECT_EQ(raised, (std::vector<UpdatedReceipt>{{"s4", "bob@x"}, {"s5", "bob@x"}}));
  EXPECT_EQ(receipts(), "Read,Read,Read,None,Delivered,Delivered");
  // A delivery receipt changes only the outgoing rows of the contact's own chat, never down.
  sent("eve@x", "e1", 10);
  ASSERT_TRUE(insert(message("eve@x", "e-in", 20, "eve@x")));
  // Puts the same id on three rows: own messages in two chats and an incoming one, which carries
  // it as origin id.
  exec(
      "UPDATE messages SET stanza_id = 'shared' WHERE uid IN ('s1', 'e1');"
      "UPDATE messages SET origin_id = 'shared' WHERE uid = 'e-in'");
  auto delivered = [&](const std::string& chat) {
    return block(update_read_receipt(pool(), kAccount, chat, "shared", ReadReceipt::Delivered))
        .value();
  };
  // In bob's chat the id belongs to s1, which is Read already and must not drop to Delivered.
  EXPECT_TRUE(delivered("bob@x").empty());
  EXPECT_EQ(delivered("eve@x"), (std::vector<UpdatedReceipt>{{"e1", "eve@x"}}));
  EXPECT_EQ(receipts(), "Read,Read,Read,None,Delivered,Delivered");
  EXPECT_EQ(column("e-in", "read_receipt"), "None");
  ASSERT_TRUE(raised[0].into_update(ReadReceipt::Delivered).has_value());
  EXPECT_EQ(UpdatedReceipt({"x", "not a jid@@"}).into_update(ReadReceipt::Read), std::nullopt);
}

TEST_F(ReceiptTest, UnsentMessagesAreNotRaised) {
  exec("UPDATE messages SET send_status = 'Pending' WHERE uid = 's2'");
  exec("UPDATE messages SET send_status = 'Queued' WHERE uid = 's3'");
  // s2 and s3 are within range but not sent, so they keep their level; s5 is sent but later than
  // the anchor. Only s1 and s4 rise.
  mark("s4", ReadReceipt::Read);
  EXPECT_EQ(receipts(), "Read,Sent,Sent,None,Read,Sent");
}

TEST_F(ReceiptTest, AMarkerBeforeItsMessageIsHeldAtItsHighestLevel) {
  // No message carries this id yet, so both calls raise nothing, and the second must not replace
  // the held Read with Delivered.
  EXPECT_TRUE(mark("later", ReadReceipt::Read).empty());
  EXPECT_TRUE(mark("later", ReadReceipt::Delivered).empty());
  EXPECT_EQ(query_text("SELECT receipt FROM pending_read_markers"), "Read");
  // The marker's id matches the origin id here, not the uid, so resolving has to try more than one
  // id of the message.
  auto later = message("bob@x", "s6", 60);
  later.is_outgoing = true;
  later.origin_id = "later";
  ASSERT_TRUE(insert(later));
  auto applied = block(resolve_pending_read_markers_for_message(pool(), kAccount, later)).value();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].receipt, ReadReceipt::Read);
  // The new message at 60 is its own anchor: s1 to s5 and s6 itself make six.
  EXPECT_EQ(applied[0].raised.size(), 6u);
  EXPECT_EQ(count("pending_read_markers"), "0");
  mark("unknown", ReadReceipt::Read);
  // Sets the age back from 1000 to 5, just below the cutoff of 6.
  exec("UPDATE pending_read_markers SET created_ts = 5");
  EXPECT_EQ(block(prune_pending_read_markers(pool(), kAccount, 6)).value(), 1);
}

TEST_F(ReceiptTest, ReadersAreKeyedByOccupantIdAndNeverTheAccountItself) {
  // The chat row supplies the user's own nick, and the occupant row links the nick ann to occ-ann
  // for the reply that carries no occupant id.
  exec(
      "INSERT INTO chats (account, id, is_group, room_nick) VALUES"
      " ('me@x', 'room@muc.x', 1, 'me');"
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, nicks_json,"
      " last_seen_at) VALUES ('me@x', 'room@muc.x', 'occ-ann', '[\"ann\"]', 5)");
  sent("room@muc.x", "r1", 10);
  sent("room@muc.x", "r2", 20);
  mark("r2", ReadReceipt::Read, Reader::occupant("ann", "occ-ann"), "room@muc.x");
  EXPECT_EQ(query_text("SELECT COUNT(*) || '/' || MIN(reader_key) FROM message_readers"),
            "2/occ-ann");
  // A reply by the same person, known only by nick, updates those rows.
  auto reply = message("room@muc.x", "reply", 30, "room@muc.x/ann");
  reply.kind = "groupchat";
  reply.sender_name = "ann";
  reply.reply_to_id = "r1";
  ASSERT_TRUE(insert(reply));
  // Overwrites the stored names so that the update made by the reply shows; otherwise the name
  // would be ann before and after.
  exec("UPDATE message_readers SET reader_name = 'old'");
  auto read = [&](const XmppMessage& m) {
    return block(inbound_effects::apply_reply_read(pool(), kAccount, m)).value();
  };
  EXPECT_TRUE(read(reply).empty());  // both already Read
  // Still two rows: the nick was resolved to occ-ann, so the reply met the existing key instead of
  // adding a second reader.
  EXPECT_EQ(count("message_readers"), "2");
  EXPECT_EQ(query_text("SELECT reader_id || '/' || reader_name FROM message_readers"
                       " WHERE message_uid = 'r1'"),
            "room@muc.x/ann/ann");
  // Markers of the own account raise receipts but record no reader.
  exec("UPDATE messages SET read_receipt = 'Sent'");
  // The bare form of me@x/laptop is the account, so no reader is added, yet s1 and s2 are raised
  // from the Sent level just restored.
  EXPECT_EQ(mark("s2", ReadReceipt::Read, Reader::contact("me@x/laptop", "")).size(), 2u);
  EXPECT_EQ(count("message_readers"), "2");
  // A reply to someone else's message raises nothing.
  auto other = message("bob@x", "r-in", 60, "bob@x");
  // The message replied to came from bob, so the reply is dropped before a marker is built.
  other.reply_to_id = "in";
  EXPECT_TRUE(read(other).empty());
}

}  // namespace message_receipt_test
}  // namespace
}  // namespace tessarin_data::db::message
