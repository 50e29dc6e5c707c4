/*
 * Checks how stored reaction rows become the summary shown on a message. The first test feeds
 * hand-built rows straight to aggregate_rows; the second goes through the database, writing with
 * store_reaction and reading back with aggregates_for_targets. The database test is one running
 * scenario, so its later expectations depend on the calls before them.
 */
#include "tessarin_data/db/message_reaction.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::reaction {
namespace {
namespace message_reaction_test {

using message::test_support::kAccount;

TEST(ReactionAggregate, CountsNamesAndTheOwnEmoji) {
  struct Case {
    const char* what;
    std::vector<StoredReaction> rows;
    ReactionAggregate expected;
  };
  // An empty name falls back to the JID, or in a room to its resource (alice); "  Bob  " is
  // trimmed and the own row reads "You". The own row holds ❤ and 🎉, and the first of them is the
  // own emoji.
  const Case cases[] = {
      {"none", {}, {"", "[]", "", false}},
      {"two users",
       {{"", "a@x", "Ann", false, {"👍"}}, {"", "b@x", "", false, {"👍", "❤"}}},
       {"👍 2 ❤ 1", R"([{"emoji":"👍","users":["Ann","b@x"]},{"emoji":"❤","users":["b@x"]}])", "",
        true}},
      {"occupant names and own",
       {{"", "room@muc.x/alice", "", false, {"🎉"}},
        {"", "room@muc.x/bob", "  Bob  ", false, {"🎉"}},
        {"", "me@x", "Me", true, {"❤", "🎉"}}},
       {"🎉 3 ❤ 1", R"([{"emoji":"🎉","users":["alice","Bob","You"]},{"emoji":"❤","users":["You"]}])",
        "❤", true}},
      {"undecodable own row", {{"", "me@x", "", true, {}}}, {"", "[]", "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregate_rows(c.rows), c.expected) << c.what;
}

class ReactionTest : public message::test_support::MessageStoreTest {
 protected:
  void react(const std::string& target, const std::string& sender,
             std::vector<std::string> emojis) {
    ASSERT_TRUE(block(store_reaction(pool(), kAccount, "bob@x", target,
                                     {"ignored", sender, "", false, std::move(emojis)}))
                    .has_value());
  }
};

TEST_F(ReactionTest, ASetReplacesTheUsersLastAndAnEmptyOneWithdrawsIt) {
  react("m1", "bob@x", {"👍"});
  react("m1", "bob@x", {"❤", "👍"});
  react("m1", "eve@x", {"👍"});
  // An empty sender or target is accepted without an error but adds nothing to the counts below.
  react("m1", "", {"👍"});
  react("", "bob@x", {"👍"});
  react("m2", "eve@x", {});
  EXPECT_EQ(query_text("SELECT emojis_json FROM message_reactions WHERE sender = 'bob@x'"),
            R"(["❤","👍"])");
  // Four ids give two entries: the empty one is dropped, the repeated m1 collapses, and m3 gets a
  // default aggregate although it has no rows.
  auto aggregates =
      block(aggregates_for_targets(pool(), kAccount, "bob@x", {"m1", "", "m1", "m3"})).value();
  ASSERT_EQ(aggregates.size(), 2u);
  // Emojis stand in order of first appearance, not by count: bob's ❤ comes before 👍, which bob and
  // eve share.
  EXPECT_EQ(aggregates["m1"].reactions, "❤ 1 👍 2");
  EXPECT_EQ(aggregates["m3"], ReactionAggregate{});
  react("m1", "bob@x", {});
  aggregates = block(aggregates_for_targets(pool(), kAccount, "bob@x", {"m1"})).value();
  EXPECT_EQ(aggregates["m1"].reaction_details, R"([{"emoji":"👍","users":["eve@x"]}])");
  auto payload = update_payload(tessarin_core::models::ChatId::from_str("bob@x").value(), "m1",
                                aggregates["m1"]);
  EXPECT_EQ(payload.message_id, "m1");
  EXPECT_TRUE(payload.has_reactions);
  EXPECT_TRUE(block(aggregates_for_targets(pool(), kAccount, "bob@x", {})).value().empty());
}

}  // namespace message_reaction_test
}  // namespace
}  // namespace tessarin_data::db::reaction
