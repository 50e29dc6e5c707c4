/*
 * Tests corrections and retractions against a real message store, mostly through the Pool
 * overloads and, where fixed timestamps matter, through the synchronous ones. The tests hold or
 * send an item, insert its target before or after, and then compare the returned counts and
 * records with the columns in the database. Together they cover the author check for live and held
 * items, the merging of repeated holds, and the rule that a retracted message is no longer edited.
 */
#include "tessarin_data/db/message_correction.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace message_correction_test {

using namespace test_support;

class CorrectionTest : public MessageStoreTest {
 protected:
  // With the default empty `by` this is a retraction by the author, subject to the author check; a
  // non-empty value makes it a moderation.
  int retract(const std::string& chat, const std::string& target, const SupersessionAuthor& author,
              const std::string& by = "") {
    return block(retract_message(pool(), kAccount, chat, target, by, "", author)).value();
  }
  int edit(const XmppMessage& correction) {
    return block(update_message_edit(pool(), kAccount, correction)).value();
  }
};

TEST_F(CorrectionTest, AuthorCheck) {
  exec("INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1)");
  auto with_occupant = message("room@muc.x", "t-occ", 100, "room@muc.x/ann");
  with_occupant.occupant_id = "occ-ann";
  auto without_occupant = message("room@muc.x", "t-nick", 100, "room@muc.x/ann");
  auto local = message("a@x", "t-local", 100, "a@x");
  // The sender stays the contact and the row is not marked outgoing, so the "local-" prefix is the
  // one thing that makes it an own row.
  local.origin_id = "local-1";
  auto contact = message("a@x", "t-contact", 100, "a@x");
  struct Case {
    const char* what;
    XmppMessage target;
    SupersessionAuthor author;
    bool applied;
  };
  // The cases visit the branches of the check in turn. For "same nick, target without occupant id"
  // the author has "occ-x" and the row an empty id, so the senders are compared and match. For
  // "own account on a local row" the senders differ, but is_self and the origin id "local-1"
  // satisfy the first branch.
  const Case cases[] = {
      {"same occupant id, other nick", with_occupant, {"room@muc.x/ann2", false, "occ-ann"}, true},
      {"same nick, other occupant id", with_occupant, {"room@muc.x/ann", false, "occ-eve"}, false},
      {"same nick, author without occupant id", with_occupant, {"room@muc.x/ann", false, ""}, true},
      {"same nick, target without occupant id",
       without_occupant,
       {"room@muc.x/ann", false, "occ-x"},
       true},
      {"other nick", without_occupant, {"room@muc.x/eve", false, ""}, false},
      {"own account on a local row", local, {"me@x/phone", true, ""}, true},
      {"contact on an own-origin row", local, {"b@x", false, ""}, false},
      {"the contact itself", contact, {"a@x", false, ""}, true},
      {"another contact", contact, {"b@x", false, ""}, false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM messages");
    ASSERT_TRUE(insert(c.target));
    const std::string chat = c.target.chat_id.str();
    auto correction = message(chat, c.target.id);
    correction.sender_id = tessarin_core::models::MessageSender::from_str(c.author.sender).value();
    correction.occupant_id = c.author.occupant_id;
    correction.is_outgoing = c.author.is_self;
    correction.text = "fixed";
    // The edit has to come before the retraction, since a retracted row refuses edits and the
    // expected 1 would turn into 0.
    EXPECT_EQ(edit(correction), c.applied ? 1 : 0) << c.what;
    // Where this succeeds, the moderation that follows meets a row already retracted and still
    // counts 1; where it is refused, the moderation retracts the row for the first time.
    EXPECT_EQ(retract(chat, c.target.id, c.author), c.applied ? 1 : 0) << c.what;
    // A moderation needs no author check.
    EXPECT_EQ(retract(chat, c.target.id, {"room@muc.x/eve", false, ""}, "mod"), 1) << c.what;
  }
}

TEST_F(CorrectionTest, ARetractionBeforeItsMessageIsHeldThenAppliedWithTheAuthorCheck) {
  const SupersessionAuthor bob{"bob@x", false, ""};
  ASSERT_TRUE(block(store_pending_retraction(pool(), kAccount, "bob@x", "o-1", "", "oops", bob))
                  .has_value());
  ASSERT_TRUE(block(store_pending_retraction(pool(), kAccount, "bob@x", "o-2", "", "", {"eve@x"}))
                  .has_value());
  // No message is stored yet, so nothing is applied, and the held row has to survive this attempt
  // for the later one to find it.
  EXPECT_TRUE(block(resolve_pending_supersession_for_target(pool(), kAccount, "bob@x", "o-1"))
                  .value()
                  .empty());

  auto target = message("bob@x", "m-1", 100, "bob@x");
  // The stored id is "m-1" while the held item named "o-1", so the match depends on the origin id
  // being among the candidate ids, and the record reports the id as named.
  target.origin_id = "o-1";
  ASSERT_TRUE(insert(target));
  auto resolved =
      block(resolve_pending_supersessions_for_message(pool(), kAccount, target)).value();
  ASSERT_EQ(resolved.size(), 1u);
  const auto& retracted = std::get<ResolvedSupersession::Retracted>(resolved[0].value);
  EXPECT_EQ(retracted.target_id, "o-1");
  EXPECT_EQ(retracted.reason, "oops");
  ASSERT_TRUE(retracted.message.has_value());
  EXPECT_TRUE(retracted.message->retracted);
  EXPECT_EQ(retracted.message->text, "");

  // The held retraction by someone else stays held when its target arrives.
  auto other = message("bob@x", "m-2", 100, "bob@x");
  other.origin_id = "o-2";
  ASSERT_TRUE(insert(other));
  EXPECT_TRUE(block(flush_pending_supersessions_for_account(pool(), kAccount)).value().empty());
  EXPECT_EQ(column("m-2", "retracted"), "0");
  // The row for "o-1" was deleted when it was applied, so the one left is the refused "o-2".
  EXPECT_EQ(count("pending_retractions"), "1");
  // A timestamp of 1 lies far below the current time minus 604800, so the prune has to remove the
  // row.
  exec("UPDATE pending_retractions SET created_ts = 1");
  EXPECT_EQ(block(prune_pending_supersessions(pool(), kAccount, 604800)).value(), 1);
}

// A room item held before its message keeps its author's occupant id: a newcomer who took the
// author's nick cannot retract or correct the message, the author under a new nick can.
TEST_F(CorrectionTest, HeldRoomItemsKeepTheAuthorsOccupantId) {
  exec("INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1)");
  struct HeldCase {
    const char* what;
    SupersessionAuthor author;
    bool applied;
  };
  // The target's occupant id is "occ-ann". "occ-eve" differs from it and is refused despite the
  // equal nick; an empty id is held as NULL, read back as empty, and falls through to the nick,
  // which matches.
  const HeldCase cases[] = {
      {"a newcomer under the author's nick", {"room@muc.x/ann", false, "occ-eve"}, false},
      {"the author under another nick", {"room@muc.x/anna", false, "occ-ann"}, true},
      {"an author without occupant id, by nick", {"room@muc.x/ann", false, ""}, true},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM messages; DELETE FROM pending_retractions; DELETE FROM pending_corrections");
    // The two items name different targets, because a retraction of the same message would block
    // the correction and hide its result.
    ASSERT_TRUE(
        block(store_pending_correction(pool(), kAccount, "room@muc.x", "c-1", "fixed", c.author))
            .has_value());
    ASSERT_TRUE(
        block(store_pending_retraction(pool(), kAccount, "room@muc.x", "r-1", "", "", c.author))
            .has_value());
    for (const char* id : {"c-1", "r-1"}) {
      auto target = message("room@muc.x", id, 100, "room@muc.x/ann");
      target.occupant_id = "occ-ann";
      target.text = "original";
      ASSERT_TRUE(insert(target));
    }
    auto resolved =
        block(flush_pending_supersessions_for_chat(pool(), kAccount, "room@muc.x")).value();
    EXPECT_EQ(resolved.size(), c.applied ? 2u : 0u);
    EXPECT_EQ(column("r-1", "retracted"), c.applied ? "1" : "0");
    EXPECT_EQ(column("c-1", "body"), c.applied ? "fixed" : "original");
  }
}

TEST_F(CorrectionTest, HeldItemsKeepTheirValuesAndTheLastCorrectionWins) {
  run([&](SQLite::Database& db) {
    // Explicit times 10 and 20 make it visible that the second hold restarts the age while its
    // empty strings leave "mod" and "spam" in place.
    store_pending_retraction(db, kAccount, "bob@x", "t", "mod", "spam", {"bob@x"}, 10);
    store_pending_retraction(db, kAccount, "bob@x", "t", "", "", {"bob@x"}, 20);
    store_pending_correction(db, kAccount, "bob@x", "c", "first", {"bob@x"}, 10);
    store_pending_correction(db, kAccount, "bob@x", "c", "second", {"bob@x"}, 20);
  });
  EXPECT_EQ(query_text("SELECT retracted_by || '/' || reason || '/' || created_ts"
                       " FROM pending_retractions"),
            "mod/spam/20");
  auto target = message("bob@x", "c", 100, "bob@x");
  target.link_metadata = tessarin_core::models::LinkMetadata{"https://x.org", "t", "d", {}};
  ASSERT_TRUE(insert(target));
  auto resolved = block(flush_pending_supersessions_for_chat(pool(), kAccount, "bob@x")).value();
  // No message "t" exists, so the held retraction is passed over and the correction is the single
  // record.
  ASSERT_EQ(resolved.size(), 1u);
  const auto& corrected = std::get<ResolvedSupersession::Corrected>(resolved[0].value);
  EXPECT_EQ(corrected.new_body, "second");
  // A held correction carries no link preview, so applying it removes the target's.
  EXPECT_EQ(corrected.message->link_metadata, std::nullopt);
  EXPECT_TRUE(corrected.message->edited);
}

TEST_F(CorrectionTest, RetractedRowsAreNotEditedAndUnsentOwnCopiesFail) {
  auto own = message("bob@x", "local-7", 100);
  own.is_outgoing = true;
  own.send_status = tessarin_core::enums::SendStatus::Queued;
  ASSERT_TRUE(insert(own));
  run([&](SQLite::Database& db) {
    // Both items pass the author check through is_self on an outgoing row, so what stops the
    // correction is the retraction applied before it. The body therefore ends empty instead of
    // "new", and the correction stays held.
    store_pending_retraction(db, kAccount, "bob@x", "local-7", "", "", {"me@x", true}, 10);
    store_pending_correction(db, kAccount, "bob@x", "local-7", "new", {"me@x", true}, 10);
  });
  auto resolved =
      block(resolve_pending_supersession_for_target(pool(), kAccount, "bob@x", "local-7")).value();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ResolvedSupersession::Retracted>(resolved[0].value));
  EXPECT_EQ(column("local-7", "send_status || '/' || retracted || '/' || body"), "Failed/1/");
  EXPECT_EQ(count("pending_corrections"), "1");
  // A live correction that carries a link preview replaces it.
  ASSERT_TRUE(insert(message("bob@x", "m-9", 100, "bob@x")));
  auto correction = message("bob@x", "m-9", 100, "bob@x");
  correction.text = "with link";
  correction.link_metadata = tessarin_core::models::LinkMetadata{"https://y.org", "", "", {}};
  EXPECT_EQ(edit(correction), 1);
  // The path reaches inside link_metadata, which works because the preview is stored as a JSON
  // object; as a quoted string it would give NULL.
  EXPECT_EQ(column("m-9", "json_extract(media_meta, '$.link_metadata.about')"), "https://y.org");
}

}  // namespace message_correction_test
}  // namespace
}  // namespace tessarin_data::db::message
