/*
 * Checks the lookups that gather a room's mention context, the waiting time between join attempts,
 * and the stored ledger of failed joins. The fixture fills three tables with wanted rows and near
 * misses, and a case table then asks for different rooms and nicks. The waiting rule is tested on
 * plain values without a database, and the ledger test adds its own rows to the fixture.
 */
#include "tessarin_data/db/muc.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::muc {
namespace {
namespace muc_test {

using tessarin_core::models::PermLevel;
using tessarin_core::models::RoomMentionPermissions;

class MucMentionContextTest : public test_support::DatabaseTest {
 protected:
  // The times rise from row to row, so each near miss is newer than occ-new at 20 and would win if
  // it were counted. The list ["me", 1] is refused whole although it holds the nick, and "me2" and
  // "Me" show that the match is exact and case-sensitive.
  MucMentionContextTest() {
    // The newest identifier holding "me" is "occ-new"; newer rows with damaged lists and rows
    // of another room or account never count.
    exec(
        "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, last_seen_at,"
        " nicks_json) VALUES"
        " ('me@x', 'room@muc.x', 'occ-old', 10, '[\"me\"]'),"
        " ('me@x', 'room@muc.x', 'occ-new', 20, '[\"earlier\", \"me\"]'),"
        " ('me@x', 'room@muc.x', 'occ-bad', 30, 'not json'),"
        " ('me@x', 'room@muc.x', 'occ-object', 40, '{\"nick\": \"me\"}'),"
        " ('me@x', 'room@muc.x', 'occ-mixed', 50, '[\"me\", 1]'),"
        " ('me@x', 'room@muc.x', 'occ-prefix', 60, '[\"me2\", \"Me\"]'),"
        " ('me@x', 'other@muc.x', 'occ-other', 70, '[\"me\"]'),"
        " ('you@x', 'room@muc.x', 'occ-you', 80, '[\"me\"]')");
    exec(
        "INSERT INTO muc_occupants (account, room_jid, nick, affiliation, role) VALUES"
        " ('me@x', 'room@muc.x', 'me', 'member', 'participant'),"
        " ('me@x', 'room@muc.x', 'Bob', 'admin', 'moderator'),"
        " ('me@x', 'other@muc.x', 'Eve', 'none', 'visitor')");
    // The first row mixes valid words with a NULL, 'none', an unknown word and a capitalised one.
    // The last four must all leave their fields at the defaults; only the count, individual and
    // associations come through.
    exec(
        "INSERT INTO muc_mention_permissions (account, room_jid, count, individual, channel,"
        " associations, space, server, hats) VALUES"
        " ('me@x', 'room@muc.x', 5, 'moderators', NULL, 'participants', 'none', 'odd',"
        " 'Moderators'),"
        " ('me@x', 'bare@muc.x', NULL, 'participants', 'participants', 'participants',"
        " 'participants', 'participants', 'participants')");
  }
};

TEST_F(MucMentionContextTest, GathersTheRoomsView) {
  // Fields not named here keep their defaults, which is what the unreadable words in the stored
  // row should give.
  const RoomMentionPermissions room{
      .count = 5, .individual = PermLevel::Moderators, .associations = PermLevel::Participants};
  const RoomMentionPermissions bare{.individual = PermLevel::Participants,
                                    .channel = PermLevel::Participants,
                                    .associations = PermLevel::Participants,
                                    .space = PermLevel::Participants,
                                    .server = PermLevel::Participants,
                                    .hats = PermLevel::Participants};
  struct Case {
    const char* room;
    const char* own;
    const char* sender;
    // A missing occupant id is an empty optional, while a missing affiliation or role is an empty
    // string.
    std::optional<std::string> occupant_id;
    const char* affiliation;
    const char* role;
    const char* sender_role;
    std::optional<RoomMentionPermissions> permissions;
  };
  const Case kCases[] = {
      {"room@muc.x", "me", "Bob", "occ-new", "member", "participant", "moderator", room},
      {"room@muc.x", "", "", std::nullopt, "", "", "", room},
      {"room@muc.x", "ghost", "nobody", std::nullopt, "", "", "", room},
      {"room@muc.x", "Bob", "me", std::nullopt, "admin", "moderator", "participant", room},
      {"other@muc.x", "me", "Eve", "occ-other", "", "", "visitor", std::nullopt},
      {"bare@muc.x", "me", "Bob", std::nullopt, "", "", "", bare},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.room) + " " + c.own + " " + c.sender);
    auto context = block(load_muc_mention_context(pool(), "me@x", c.room, c.own, c.sender));
    // Stops here on failure, because the lines below read through the result.
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->own_occupant_id, c.occupant_id);
    EXPECT_EQ(context->own_affiliation, c.affiliation);
    EXPECT_EQ(context->own_role, c.role);
    EXPECT_EQ(context->sender_role, c.sender_role);
    EXPECT_EQ(context->permissions, c.permissions);
  }
}

TEST_F(MucMentionContextTest, AFailingStatementFailsTheWholeCall) {
  // The other tables still answer, so this shows that one failed lookup gives an error and not a
  // context with gaps.
  exec("DROP TABLE muc_mention_permissions");
  EXPECT_FALSE(block(load_muc_mention_context(pool(), "me@x", "room@muc.x", "me", "Bob")));
}

TEST(MucJoinRetry, WaitsDoubleFromFortyFiveSecondsAndDeniedNeverRetries) {
  struct DueCase {
    MucJoinRetry retry;
    std::int64_t now;
    bool due;
  };
  // The wait is 45 seconds doubled for each failure after the first: 45 for one, 180 for three,
  // 1440 for six. It stays at 1440 from then on, so 7 and 100 failures both come due at 2440, and
  // counts of 0 and -3 wait as one failure does. A last failure later than `now` is not due, and a
  // denied room is not due however long ago it failed.
  const DueCase cases[] = {
      {{1, 1000, false}, 1044, false}, {{1, 1000, false}, 1045, true},
      {{0, 1000, false}, 1045, true},  {{-3, 1000, false}, 1044, false},
      {{3, 1000, false}, 1179, false}, {{3, 1000, false}, 1180, true},
      {{6, 1000, false}, 2439, false}, {{6, 1000, false}, 2440, true},
      {{7, 1000, false}, 2439, false}, {{100, 1000, false}, 2440, true},
      {{1, 5000, false}, 1045, false}, {{1, 0, true}, 1'000'000, false},
  };
  for (const DueCase& c : cases) {
    EXPECT_EQ(c.retry.is_due(c.now), c.due)
        << c.retry.failures << " failures at " << c.retry.last_failure_at << ", now " << c.now;
  }
}

TEST_F(MucMentionContextTest, JoinLedgerReadsAndClears) {
  // Room b has denied set to 2, which must read as true. The row of you@x shares a room with me@x,
  // to show that reading and clearing keep to one account.
  exec(
      "INSERT INTO muc_join_retry (account, room_jid, failures, last_failure_at, denied) VALUES"
      " ('me@x', 'a@muc.x', 2, 100, 0), ('me@x', 'b@muc.x', 1, 200, 2),"
      " ('you@x', 'a@muc.x', 9, 9, 0)");
  auto ledger = block(load_join_retries(pool(), "me@x"));
  ASSERT_TRUE(ledger.has_value()) << ledger.error().to_string();
  EXPECT_EQ(*ledger, (std::map<std::string, MucJoinRetry>{{"a@muc.x", {2, 100, false}},
                                                          {"b@muc.x", {1, 200, true}}}));
  ASSERT_TRUE(block(clear_join_failure(pool(), "me@x", "a@muc.x")));
  EXPECT_EQ(block(load_join_retries(pool(), "me@x")).value().size(), 1u);
  EXPECT_EQ(block(load_join_retries(pool(), "you@x")).value().size(), 1u);
}

}  // namespace muc_test
}  // namespace
}  // namespace tessarin_data::db::muc
