/*
 * Drives the occupant, member and occupant id stores through their public calls and compares the
 * resulting rows as short strings. Failures are provoked with an SQL trigger and a damaged list is
 * written by hand, to show rollback and recovery. The last test uses the same fixture for the
 * avatar queue's rule on enqueuing an occupant again.
 */
#include "tessarin_data/db/muc_occupants.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessarin_data/db/muc_avatar_queue.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::muc {
namespace {
namespace muc_occupants_test {

class OccupantStoreTest : public test_support::DatabaseTest {
 protected:
  // Gives nick:role:real_jid in nick order, with '-' for no JID, so the expected strings do not
  // depend on insertion order.
  std::string occupants() {
    return query_text(
               "SELECT group_concat(nick || ':' || role || ':' || ifnull(real_jid, '-'),"
               " ' ') FROM (SELECT * FROM muc_occupants WHERE account = 'me@x' ORDER BY"
               " nick)")
        .value_or("");
  }
  // Gives the nick list, first and last sighting and real JID, as in ["ann","anna"] 10-30 ann@x.
  std::string identifier(const std::string& id) {
    return query_text(
               "SELECT nicks_json || ' ' || first_seen_at || '-' || last_seen_at || ' ' ||"
               " ifnull(real_jid, '-') FROM muc_occupant_identifiers WHERE account = 'me@x'"
               " AND occupant_id = '" +
               id + "'")
        .value_or("");
  }
  // The assertion ends only this helper on failure. The calling test runs on and fails again at
  // its next comparison.
  void sight(const std::string& id, const std::string& nick, std::optional<std::string> real,
             std::int64_t now) {
    ASSERT_TRUE(block(record_occupant_identifier(pool(), "me@x", "room@muc.x", id, nick, real, now))
                    .has_value());
  }
};

TEST_F(OccupantStoreTest, ABatchAppliesInOrderOrNotAtAll) {
  // Ann becomes anna and loses ann@x, because a rename stores only what its new entry carries. The
  // rename from an empty nick just adds cid, bob is added and removed again, and the last entry is
  // skipped.
  const std::vector<OccupantMutation> batch = {
      OccupantUpsert{"ann", "member", "participant", "ann@x"},
      OccupantUpsert{"bob", "none", "visitor", std::nullopt},
      OccupantRename{"ann", {"anna", "member", "moderator", std::nullopt}},
      OccupantRename{"", {"cid", "none", "participant", std::nullopt}},
      OccupantRemove{"bob"},
      OccupantUpsert{"", "none", "none", std::nullopt},
  };
  ASSERT_TRUE(block(update_occupant_batch(pool(), "me@x", "room@muc.x", batch)).has_value());
  EXPECT_EQ(occupants(), "anna:moderator:- cid:participant:-");
  // The trigger refuses eve, so the next batch fails on its second change, after cid was already
  // deleted. Finding cid still there proves the rollback.
  exec(
      "CREATE TRIGGER refuse_occupant_eve BEFORE INSERT ON muc_occupants WHEN NEW.nick = 'eve'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(block(update_occupant_batch(
                         pool(), "me@x", "room@muc.x",
                         {OccupantRemove{"cid"}, OccupantUpsert{"eve", "none", "none", {}}}))
                   .has_value());
  EXPECT_EQ(occupants(), "anna:moderator:- cid:participant:-");
  // Four entries give two rows: the blank is skipped and the second ann@x is ignored.
  ASSERT_TRUE(block(add_members(pool(), "me@x", "room@muc.x", {"ann@x", "", "ann@x", "bob@x"}))
                  .has_value());
  EXPECT_EQ(query_text("SELECT group_concat(member_jid) FROM (SELECT member_jid FROM muc_members"
                       " ORDER BY member_jid)"),
            "ann@x,bob@x");
}

TEST_F(OccupantStoreTest, SightingsCollectNicksAndKeepAKnownRealJid) {
  sight("occ-1", "ann", "ann@x", 10);
  sight("occ-1", "ann", std::nullopt, 20);
  sight("occ-1", "anna", "", 30);
  EXPECT_EQ(identifier("occ-1"), "[\"ann\",\"anna\"] 10-30 ann@x");
  // Another real JID replaces the known one, while the nick ann, already listed, is not added
  // again.
  sight("occ-1", "ann", "ann2@x", 40);
  EXPECT_EQ(identifier("occ-1"), "[\"ann\",\"anna\"] 10-40 ann2@x");
  // A damaged list starts again with the new nick.
  exec("UPDATE muc_occupant_identifiers SET nicks_json = 'oops' WHERE occupant_id = 'occ-1'");
  // Only the list starts over; the first sighting at 10 and the JID stay.
  sight("occ-1", "bob", std::nullopt, 50);
  EXPECT_EQ(identifier("occ-1"), "[\"bob\"] 10-50 ann2@x");
  // Identifiers up to 128 bytes are recorded.
  sight(std::string(128, 'a'), "c", std::nullopt, 60);
  // One byte over the limit. This call and the two after it report success without storing
  // anything, so the helper's assertion holds.
  sight(std::string(129, 'b'), "c", std::nullopt, 60);
  sight("", "c", std::nullopt, 60);
  sight("occ-2", "", std::nullopt, 60);
  // The two rows are occ-1 and the id of 128 bytes.
  EXPECT_EQ(query_text("SELECT count(*) FROM muc_occupant_identifiers"), "2");
}

TEST_F(OccupantStoreTest, RequeueingResetsOnlyForANewHash) {
  namespace queue = tessarin_data::db::muc_avatar_queue;
  const auto state = [&] {
    return query_text(
               "SELECT hash || ' ' || attempts || ' ' || ifnull(claimed_at, '-') FROM"
               " muc_avatar_fetch_queue WHERE occupant_jid = 'room@muc.x/ann'")
        .value_or("");
  };
  ASSERT_TRUE(block(queue::enqueue(pool(), "me@x", "room@muc.x", "ann", "room@muc.x/ann", "h1"))
                  .has_value());
  EXPECT_EQ(state(), "h1 0 -");
  // Sets values that differ from a fresh row's, so that a reset can be told from a row left alone.
  exec("UPDATE muc_avatar_fetch_queue SET attempts = 2, claimed_at = 5");
  // The same hash must keep both the attempts and the claim, or repeated announcements would
  // restart a fetch that is under way or has failed before.
  ASSERT_TRUE(block(queue::enqueue(pool(), "me@x", "room@muc.x", "ann", "room@muc.x/ann", "h1"))
                  .has_value());
  EXPECT_EQ(state(), "h1 2 5");
  // A new hash means another image, so earlier failures and the claim no longer apply.
  ASSERT_TRUE(block(queue::enqueue(pool(), "me@x", "room@muc.x", "ann", "room@muc.x/ann", "h2"))
                  .has_value());
  EXPECT_EQ(state(), "h2 0 -");
}

}  // namespace muc_occupants_test
}  // namespace
}  // namespace tessarin_data::db::muc
