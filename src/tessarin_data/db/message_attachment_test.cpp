/*
 * Checks how captions find their targets: merged at once, held until the target arrives, refused
 * for a wrong type or author, or released after too long a wait. The tests send captions through
 * the pool overloads and then read the message and pending tables directly, because a caption's
 * fate shows in both. Tests with several cases empty the two tables before each case so that ids
 * can be reused.
 */
#include "tessarin_data/db/message_attachment.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {

using namespace test_support;
using tessarin_core::enums::MessageType;

class AttachmentTest : public MessageStoreTest {
 protected:
  // Builds a possible target. Its time is 100 and that of a caption is 101, both in the chat
  // bob@x.
  XmppMessage typed(const std::string& uid, MessageType type, const std::string& sender) {
    auto m = message("bob@x", uid, 100, sender);
    m.msg_type = type;
    return m;
  }
  XmppMessage caption(const std::string& uid, const std::string& text,
                      const std::string& sender = "bob@x") {
    auto m = message("bob@x", uid, 101, sender);
    m.text = text;
    return m;
  }
  AppliedMessageAttachment apply(const XmppMessage& attachment, const std::string& target) {
    return block(store_or_apply_message_attachment(pool(), kAccount, attachment, target)).value();
  }
};

TEST_F(AttachmentTest, CaptionsMergeIntoCaptionableTargetsOfTheSameAuthor) {
  struct Case {
    const char* what;
    MessageType type;
    std::string caption_sender;
    bool consumed;
  };
  // Only the first case may merge. In the other two the target is stored but unsuitable, so the
  // caption stays a message of its own and is not held either.
  const Case cases[] = {
      {"image of the author", MessageType::Image, "bob@x", true},
      {"text of the author", MessageType::Text, "bob@x", false},
      {"image of someone else", MessageType::Image, "eve@x", false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM messages; DELETE FROM pending_message_attachments");
    ASSERT_TRUE(insert(typed("target", c.type, "bob@x")));
    // Unreadable metadata shows both outcomes: a merge replaces it with a new object, and a
    // refusal leaves the text exactly as it was.
    exec("UPDATE messages SET media_meta = 'not json' WHERE uid = 'target'");
    auto applied = apply(caption("cap", "a caption", c.caption_sender), "target");
    EXPECT_EQ(applied.consumed, c.consumed) << c.what;
    EXPECT_EQ(applied.resolved.size(), c.consumed ? 1u : 0u) << c.what;
    EXPECT_EQ(column("cap", "attached_to"), c.consumed ? "target" : "") << c.what;
    EXPECT_EQ(column("target", "media_meta"),
              c.consumed ? R"({"caption":"a caption"})" : "not json")
        << c.what;
    EXPECT_EQ(count("pending_message_attachments"), "0") << c.what;
  }
  // An empty target id returns before anything is stored, which is why cap2 has no row at all.
  EXPECT_FALSE(apply(caption("cap2", "x"), "").consumed);
  EXPECT_EQ(column("cap2", "uid"), std::nullopt);
}

// Two captions wait for a Location and one for an image, because the two types are picked up in
// different ways.
TEST_F(AttachmentTest, CaptionsBeforeTheirTargetAreHeld) {
  EXPECT_FALSE(apply(caption("c1", "first"), "loc").consumed);
  EXPECT_FALSE(apply(caption("c2", "second"), "loc").consumed);
  EXPECT_FALSE(apply(caption("c3", "img caption"), "img").consumed);
  EXPECT_EQ(count("pending_message_attachments"), "3");

  auto location = typed("loc", MessageType::Location, "bob@x");
  ASSERT_TRUE(insert(location));
  auto resolved =
      block(resolve_pending_message_attachments_for_message(pool(), kAccount, location)).value();
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].message_id, "c1");
  // Both captions were written in turn, so the target loaded for the second one carries "second",
  // while c1 is still marked as attached.
  EXPECT_EQ(resolved[1].message->caption, "second");
  EXPECT_EQ(column("c1", "attached_to"), "loc");

  // An image target is merged only by a flush.
  auto image = typed("img", MessageType::Image, "bob@x");
  ASSERT_TRUE(insert(image));
  EXPECT_TRUE(block(resolve_pending_message_attachments_for_message(pool(), kAccount, image))
                  .value()
                  .empty());
  EXPECT_EQ(block(flush_pending_message_attachments_for_account(pool(), kAccount)).value().size(),
            1u);
  EXPECT_EQ(count("pending_message_attachments"), "0");
}

// Captions get the ids c0, c1 and so on in the order of their senders. With eve, bob, eve, bob the
// target by bob takes c1 and c3, its caption ends as that of c3, and 4 - 2 = 2 entries stay held.
TEST_F(AttachmentTest, AHeldCaptionOfAnotherAuthorHoldsBackNoOther) {
  struct Case {
    const char* what;
    std::vector<std::string> senders;  // of the held captions, in the order they came
    std::vector<std::string> merged;   // the captions merged, in that order
  };
  const Case cases[] = {
      {"the author's alone", {"bob@x"}, {"c0"}},
      {"a forged one first", {"eve@x", "bob@x"}, {"c1"}},
      {"forged ones around", {"eve@x", "bob@x", "eve@x", "bob@x"}, {"c1", "c3"}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM messages; DELETE FROM pending_message_attachments");
    for (std::size_t i = 0; i < c.senders.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      // None is consumed yet, whoever sent it: the target does not exist, so the author can only
      // be checked once it arrives.
      EXPECT_FALSE(apply(caption(id, "caption " + id, c.senders[i]), "loc").consumed) << c.what;
    }
    auto location = typed("loc", MessageType::Location, "bob@x");
    ASSERT_TRUE(insert(location));
    auto resolved =
        block(resolve_pending_message_attachments_for_message(pool(), kAccount, location)).value();
    std::vector<std::string> merged;
    for (const auto& r : resolved) merged.push_back(r.message_id);
    EXPECT_EQ(merged, c.merged) << c.what;
    // The last one merged is the caption.
    EXPECT_NE(column("loc", "media_meta")
                  .value_or("")
                  .find(R"("caption":"caption )" + c.merged.back() + "\""),
              std::string::npos)
        << c.what;
    // The forged ones stay held, to be released as messages of their own in time.
    EXPECT_EQ(count("pending_message_attachments"),
              std::to_string(c.senders.size() - c.merged.size()))
        << c.what;
  }
}

TEST_F(AttachmentTest, OldHeldAttachmentsAreReleasedAsMessages) {
  // Writes just the held entry, without a message row, so that pruning has a message to store.
  run([&](SQLite::Database& db) {
    store_pending_message_attachment(db, kAccount, "bob@x", "gone", caption("new", "n"), 10);
  });
  EXPECT_FALSE(apply(caption("stored", "s"), "gone").consumed);  // stored and held
  // Gives the entries so far a creation time of 10, far beyond the age limit, and adds one whose
  // JSON cannot be parsed.
  exec(
      "UPDATE pending_message_attachments SET created_ts = 10;"
      "INSERT INTO pending_message_attachments (account, chat_id, target_id, message_id,"
      " message_json, created_ts) VALUES ('me@x', 'bob@x', 'gone', 'bad', '{', 10)");
  auto released = block(prune_pending_message_attachments(pool(), kAccount, 604800)).value();
  // Three old entries give one released message: "stored" already had its row and "bad" cannot be
  // read. All three held entries are gone all the same.
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].id, "new");
  EXPECT_EQ(column("new", "attached_to"), "");
  EXPECT_EQ(count("pending_message_attachments"), "0");
}

}  // namespace
}  // namespace tessarin_data::db::message
