/*
 * Runs the room occupant store and the requeueing rule of the avatar queue against a test
 * database. Tests write through the store's own functions or put rows in with raw SQL, the latter
 * where they need states such as damaged JSON or chosen timestamps. They then compare the returned
 * values, or a one-line text that SQL builds from the table. Nearly all rows belong to one account
 * and one room, with a few in a second room to show that queries keep rooms apart.
 */
#include "tessarin_data/db/muc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tessarin_data/db/muc_avatar_queue.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::muc {
namespace {
namespace occupants_test {

class OccupantStoreTest : public test_support::DatabaseTest {
 protected:
  // Gives one "nick:role:real JID" entry per occupant, sorted by nick in the inner query. ifnull
  // is needed because joining NULL to a text gives NULL, which group_concat would leave out. There
  // is no room filter, so rows from every room of the account show up.
  std::string occupants() {
    return query_text(
               "SELECT group_concat(nick || ':' || role || ':' || ifnull(real_jid, '-'),"
               " ' ') FROM (SELECT * FROM muc_occupants WHERE account = 'me@x' ORDER BY"
               " nick)")
        .value_or("");
  }
  // Shows nick list, first and last time and real JID as one text, or an empty text if the id has
  // no row. The id is pasted into the SQL, so test ids must not contain a quote.
  std::string identifier(const std::string& id) {
    return query_text(
               "SELECT nicks_json || ' ' || first_seen_at || '-' || last_seen_at || ' ' ||"
               " ifnull(real_jid, '-') FROM muc_occupant_identifiers WHERE account = 'me@x'"
               " AND occupant_id = '" +
               id + "'")
        .value_or("");
  }
  // ASSERT_TRUE returns from this helper only. A failed sighting marks the test as failed, but the
  // test body carries on.
  void sight(const std::string& id, const std::string& nick, std::optional<std::string> real,
             std::int64_t now) {
    ASSERT_TRUE(block(record_occupant_identifier(pool(), "me@x", "room@muc.x", id, nick, real, now))
                    .has_value());
  }
};

TEST_F(OccupantStoreTest, ABatchAppliesInOrderOrNotAtAll) {
  // The rename replaces ann's row with one that has no real JID, so ann@x is gone afterwards. The
  // rename from an empty nick simply adds cid, bob is added and removed again, and the entry
  // without a nick is skipped. That leaves anna and cid.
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
  // The trigger makes the second step of the next batch fail after cid has already been removed in
  // the first. Finding cid still there afterwards shows that the removal was rolled back.
  exec(
      "CREATE TRIGGER refuse_occupant_eve BEFORE INSERT ON muc_occupants WHEN NEW.nick = 'eve'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(block(update_occupant_batch(
                         pool(), "me@x", "room@muc.x",
                         {OccupantRemove{"cid"}, OccupantUpsert{"eve", "none", "none", {}}}))
                   .has_value());
  EXPECT_EQ(occupants(), "anna:moderator:- cid:participant:-");
  // The empty entry and the repeated ann@x add no rows and cause no error.
  ASSERT_TRUE(block(add_members(pool(), "me@x", "room@muc.x", {"ann@x", "", "ann@x", "bob@x"}))
                  .has_value());
  EXPECT_EQ(query_text("SELECT group_concat(member_jid) FROM (SELECT member_jid FROM muc_members"
                       " ORDER BY member_jid)"),
            "ann@x,bob@x");
}

TEST_F(OccupantStoreTest, SightingsCollectNicksAndKeepAKnownRealJid) {
  sight("occ-1", "ann", "ann@x", 10);
  // Neither a missing real JID here nor an empty one in the next sighting may replace ann@x.
  sight("occ-1", "ann", std::nullopt, 20);
  sight("occ-1", "anna", "", 30);
  EXPECT_EQ(identifier("occ-1"), "[\"ann\",\"anna\"] 10-30 ann@x");
  // The nick is already known, so the list keeps its order, while the new real JID replaces the
  // old one and the last time moves to 40.
  sight("occ-1", "ann", "ann2@x", 40);
  EXPECT_EQ(identifier("occ-1"), "[\"ann\",\"anna\"] 10-40 ann2@x");
  // A damaged list starts again with the new nick.
  exec("UPDATE muc_occupant_identifiers SET nicks_json = 'oops' WHERE occupant_id = 'occ-1'");
  sight("occ-1", "bob", std::nullopt, 50);
  // Only the nick list was lost; the first time 10 and the real JID ann2@x come from columns the
  // damage did not touch.
  EXPECT_EQ(identifier("occ-1"), "[\"bob\"] 10-50 ann2@x");
  // Identifiers up to 128 bytes are recorded.
  sight(std::string(128, 'a'), "c", std::nullopt, 60);
  // One byte over the limit. This id, the empty id and the empty nick below are each accepted
  // without an error but leave no row.
  sight(std::string(129, 'b'), "c", std::nullopt, 60);
  sight("", "c", std::nullopt, 60);
  sight("occ-2", "", std::nullopt, 60);
  // The two rows are occ-1 and the id of 128 bytes.
  EXPECT_EQ(query_text("SELECT count(*) FROM muc_occupant_identifiers"), "2");
}

TEST_F(OccupantStoreTest, RequeueingResetsOnlyForANewHash) {
  namespace queue = tessarin_data::db::muc_avatar_queue;
  // Reads the row as "hash attempts claim", with a dash for a row nobody has claimed.
  const auto state = [&] {
    return query_text(
               "SELECT hash || ' ' || attempts || ' ' || ifnull(claimed_at, '-') FROM"
               " muc_avatar_fetch_queue WHERE occupant_jid = 'room@muc.x/ann'")
        .value_or("");
  };
  ASSERT_TRUE(block(queue::enqueue(pool(), "me@x", "room@muc.x", "ann", "room@muc.x/ann", "h1"))
                  .has_value());
  EXPECT_EQ(state(), "h1 0 -");
  // Stands in for a row that failed twice and is claimed again, so that a reset would be visible.
  exec("UPDATE muc_avatar_fetch_queue SET attempts = 2, claimed_at = 5");
  ASSERT_TRUE(block(queue::enqueue(pool(), "me@x", "room@muc.x", "ann", "room@muc.x/ann", "h1"))
                  .has_value());
  // Queueing the same hash again must neither free the claim nor forget the failures.
  EXPECT_EQ(state(), "h1 2 5");
  ASSERT_TRUE(block(queue::enqueue(pool(), "me@x", "room@muc.x", "ann", "room@muc.x/ann", "h2"))
                  .has_value());
  // A new hash is a new picture to fetch, so the count and the claim start over in the same row.
  EXPECT_EQ(state(), "h2 0 -");
}

TEST_F(OccupantStoreTest, AbsentCandidatesAreRecentIdsNotPresentEachNickOnce) {
  constexpr std::int64_t kNow = 10'000'000;
  constexpr std::int64_t kWindow = kAbsentOccupantWindowSeconds;
  // (id, nicks, last seen, real JID)
  exec(
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, nicks_json,"
      " last_seen_at, real_jid) VALUES"
      " ('me@x', 'room@muc.x', 'edge', '[\"edge\"]', " +
      std::to_string(kNow - kWindow) +
      ", ''),"
      " ('me@x', 'room@muc.x', 'old', '[\"old\"]', " +
      std::to_string(kNow - kWindow - 1) +
      ", NULL),"
      " ('me@x', 'room@muc.x', 'two', '[\"first\", \"second\"]', " +
      std::to_string(kNow - 10) +
      ", 'two@x'),"
      " ('me@x', 'room@muc.x', 'same-new', '[\"dup\"]', " +
      std::to_string(kNow - 20) +
      ", NULL),"
      " ('me@x', 'room@muc.x', 'same-old', '[\"x\", \"dup\"]', " +
      std::to_string(kNow - 30) +
      ", NULL),"
      " ('me@x', 'room@muc.x', 'empty', '[]', " +
      std::to_string(kNow - 40) +
      ", NULL),"
      " ('me@x', 'room@muc.x', 'blank', '[\"b\", \"\"]', " +
      std::to_string(kNow - 50) +
      ", NULL),"
      " ('me@x', 'room@muc.x', 'broken', 'oops', " +
      std::to_string(kNow - 60) +
      ", NULL),"
      " ('me@x', 'other@muc.x', 'elsewhere', '[\"far\"]', " +
      std::to_string(kNow) + ", NULL)");
  // The nicks in the room, the limit, and the expected result in order, newest sighting first.
  struct AbsentCase {
    std::set<std::string> present;
    std::int64_t limit;
    std::vector<AbsentOccupant> expected;
  };
  // With nobody present, dup comes once, from same-new, and edge has no real JID because its
  // stored one is empty. In the second case "first" marks the id two as present through its older
  // nick, so "second" disappears. Limits 0 and -1 both mean unlimited, and 2 cuts off edge.
  const AbsentCase cases[] = {
      {{}, 0, {{"second", "two@x"}, {"dup", std::nullopt}, {"edge", std::nullopt}}},
      {{"first"}, -1, {{"dup", std::nullopt}, {"edge", std::nullopt}}},
      // The newer id under "dup" is present; the older one still ends in "dup" and stands in.
      {{"dup", "nobody"}, 0, {{"second", "two@x"}, {"dup", std::nullopt}, {"edge", std::nullopt}}},
      {{}, 2, {{"second", "two@x"}, {"dup", std::nullopt}}},
  };
  for (const AbsentCase& c : cases) {
    auto absent = block(
        load_absent_occupant_candidates(pool(), "me@x", "room@muc.x", c.present, c.limit, kNow));
    ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
    EXPECT_EQ(*absent, c.expected) << c.present.size() << " present, limit " << c.limit;
  }
}

TEST_F(OccupantStoreTest, RoomReadsListOccupantsMembersAndIds) {
  // The rows mix a NULL and an empty real JID, upper and lower case nicks, a damaged nick list,
  // and a chat whose nick has no occupant row.
  exec(
      "INSERT INTO muc_occupants (account, room_jid, nick, affiliation, role, real_jid) VALUES"
      " ('me@x', 'room@muc.x', 'me', 'owner', 'moderator', 'me@x'),"
      " ('me@x', 'room@muc.x', 'Bob', 'none', 'visitor', ''),"
      " ('me@x', 'room@muc.x', 'ann', 'member', 'participant', 'ann@x'),"
      " ('me@x', 'room@muc.x', 'cid', 'member', 'participant', NULL),"
      " ('me@x', 'other@muc.x', 'me', 'none', 'participant', NULL);"
      "INSERT INTO muc_members (account, room_jid, member_jid) VALUES"
      " ('me@x', 'room@muc.x', 'ann@x'), ('me@x', 'room@muc.x', 'dan@x'),"
      " ('me@x', 'other@muc.x', 'ann@x');"
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, nicks_json,"
      " real_jid) VALUES ('me@x', 'room@muc.x', 'b', '[\"x\"]', ''),"
      " ('me@x', 'room@muc.x', 'a', 'oops', 'a@x');"
      "INSERT INTO chats (id, account, is_group, room_nick) VALUES"
      " ('room@muc.x', 'me@x', 1, 'me'), ('ghost@muc.x', 'me@x', 1, 'ghost')");
  // Bob's empty real JID comes back as an empty text and cid's NULL as nullopt; the query does not
  // merge the two.
  EXPECT_EQ(block(load_room_occupants(pool(), "me@x", "room@muc.x")).value(),
            (std::vector<StoredOccupant>{{"Bob", "none", "visitor", ""},
                                         {"ann", "member", "participant", "ann@x"},
                                         {"cid", "member", "participant", std::nullopt},
                                         {"me", "owner", "moderator", "me@x"}}));
  EXPECT_EQ(block(load_room_nicks(pool(), "me@x", "room@muc.x")).value(),
            (std::vector<std::string>{"Bob", "ann", "cid", "me"}));
  EXPECT_EQ(block(load_members(pool(), "me@x", "room@muc.x")).value(),
            (std::vector<std::string>{"ann@x", "dan@x"}));
  EXPECT_EQ(block(load_rooms_for_member(pool(), "me@x", "ann@x")).value(),
            (std::vector<std::string>{"other@muc.x", "room@muc.x"}));
  auto real = block(load_room_real_jids(pool(), "me@x", "room@muc.x")).value();
  // The query promises no order, so the result is sorted before comparing. ann@x is both occupant
  // and member and still appears once, and Bob's empty JID is left out.
  std::ranges::sort(real);
  EXPECT_EQ(real, (std::vector<std::string>{"ann@x", "dan@x", "me@x"}));
  // Here, unlike for occupants, the empty real JID of b becomes nullopt, and the damaged list of a
  // becomes an empty one.
  EXPECT_EQ(block(load_room_occupant_identifiers(pool(), "me@x", "room@muc.x")).value(),
            (std::vector<StoredOccupantIdentifier>{{"room@muc.x", "a", {}, "a@x"},
                                                   {"room@muc.x", "b", {"x"}, std::nullopt}}));

  EXPECT_EQ(block(own_affiliation_in_room(pool(), "me@x", "room@muc.x")).value(), "owner");
  EXPECT_EQ(block(own_affiliation_in_room(pool(), "me@x", "ghost@muc.x")).value(), std::nullopt);
  EXPECT_EQ(block(own_affiliation_in_room(pool(), "me@x", "nochat@muc.x")).value(), std::nullopt);

  ASSERT_TRUE(block(set_occupant_real_jid(pool(), "me@x", "room@muc.x", "cid", "cid@x")));
  // An unknown nick succeeds without adding a row, which the count of 4 below confirms.
  ASSERT_TRUE(block(set_occupant_real_jid(pool(), "me@x", "room@muc.x", "nobody", "n@x")));
  // Index 2 is cid, since the rows come sorted as Bob, ann, cid, me.
  EXPECT_EQ(block(load_room_occupants(pool(), "me@x", "room@muc.x")).value()[2].real_jid, "cid@x");
  EXPECT_EQ(block(load_room_nicks(pool(), "me@x", "room@muc.x")).value().size(), 4u);
  ASSERT_TRUE(block(delete_room_occupants(pool(), "me@x", "room@muc.x")));
  EXPECT_EQ(occupants(), "me:participant:-");
  EXPECT_EQ(block(load_occupant_id_for_nick(pool(), "me@x", "room@muc.x", "")).value(),
            std::nullopt);
}

}  // namespace occupants_test
}  // namespace
}  // namespace tessarin_data::db::muc
