/*
 * Checks the discovery cache against a database fixture, mixing the public functions with raw SQL.
 * The raw statements plant values the writers would not produce, such as a JSON object in a list
 * column, and look at columns the readers do not return. Each test builds its rows step by step,
 * so the order of its statements matters.
 */
#include "tessarin_data/db/disco.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::disco {
namespace {
namespace disco_test {

using tessarin_core::models::PermLevel;
using tessarin_core::models::RoomMentionPermissions;

class DiscoCacheTest : public test_support::DatabaseTest {};

TEST_F(DiscoCacheTest, FeaturesReplaceWithoutLosingNamesAndInfo) {
  // Nothing has been stored yet, so this covers the missing row rather than an empty list.
  EXPECT_TRUE(block(cached_features(pool(), "never@x", "")).value().empty());
  ASSERT_TRUE(block(cache_disco_info(pool(), "svc.x", "", {"a"}, " Service ", "<query/>")));
  ASSERT_TRUE(block(cache_features(pool(), "svc.x", "", {"b", "c"})));
  EXPECT_EQ(block(cached_disco_info(pool(), "svc.x", "")).value(),
            (CachedDiscoInfo{{"b", "c"}, "Service", "<query/>"}));
  // U+3000 is the ideographic space, so the info text is blank only if trimming knows Unicode
  // white space. Both optional values then count as absent, and the earlier name and XML must
  // survive.
  ASSERT_TRUE(block(cache_disco_info(pool(), "svc.x", "", {"d"}, std::nullopt, "\u3000 ")));
  EXPECT_EQ(block(cached_disco_info(pool(), "svc.x", "")).value(),
            (CachedDiscoInfo{{"d"}, "Service", "<query/>"}));
  ASSERT_TRUE(block(cache_disco_info(pool(), "blank.x", "", {}, "  ", std::nullopt)));
  EXPECT_EQ(query_text("SELECT display_name FROM disco_cache WHERE entity = 'blank.x'"),
            std::nullopt);
  // The object is valid JSON but not an array, which exercises the type check rather than the
  // parser's failure path.
  exec("UPDATE disco_cache SET features_json = '{}' WHERE entity = 'svc.x'");
  EXPECT_TRUE(block(cached_features(pool(), "svc.x", "")).value().empty());

  // Gives svc.x a second node and adds an unrelated entity, so the invalidation must remove two
  // rows and spare blank.x and other.x.
  ASSERT_TRUE(block(cache_features(pool(), "svc.x", "node", {"n"})));
  ASSERT_TRUE(block(cache_features(pool(), "other.x", "", {"o"})));
  ASSERT_TRUE(block(invalidate_entity(pool(), "svc.x")));
  EXPECT_EQ(query_text("SELECT group_concat(entity) FROM disco_cache"), "blank.x,other.x");
}

TEST_F(DiscoCacheTest, MentionPermissionsRoundTripAndUnknownWordsMeanNobody) {
  const RoomMentionPermissions stored{
      .count = 5, .individual = PermLevel::Moderators, .space = PermLevel::Participants};
  // Writing defaults first makes the second call take the conflict path, where each column has to
  // be replaced.
  ASSERT_TRUE(
      block(store_mention_permissions(pool(), "me@x", "room@muc.x", RoomMentionPermissions{}, 1)));
  ASSERT_TRUE(block(store_mention_permissions(pool(), "me@x", "room@muc.x", stored, 2)));
  EXPECT_EQ(block(cached_mention_permissions(pool(), "me@x", "room@muc.x")).value(), stored);
  // Joins the word "none" for the level left at its default with the second call's stamp 2; a
  // stale stamp would give "none1".
  EXPECT_EQ(query_text("SELECT channel || fetched_at FROM muc_mention_permissions"), "none2");
  // 'Moderators' with a capital letter must not match, since level words are compared exactly, and
  // a NULL level must read like the default.
  exec(
      "INSERT INTO muc_mention_permissions (account, room_jid, count, individual, channel, hats)"
      " VALUES ('me@x', 'odd@muc.x', NULL, 'moderators', NULL, 'Moderators')");
  EXPECT_EQ(block(cached_mention_permissions(pool(), "me@x", "odd@muc.x")).value(),
            (RoomMentionPermissions{.individual = PermLevel::Moderators}));
  EXPECT_EQ(block(cached_mention_permissions(pool(), "you@x", "room@muc.x")).value(), std::nullopt);
}

TEST(DiscoTexts, AddressesAndOptionalTexts) {
  EXPECT_EQ(encode_addresses({}), "[]");
  EXPECT_EQ(encode_addresses({"mailto:a@x", "xmpp:b@x"}), "[\"mailto:a@x\",\"xmpp:b@x\"]");
  // The last case has a no-break space in front and an em space behind; the plain space inside "a
  // b" must stay.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},         {" \t\n", std::nullopt},
      {"  word ", "word"},          {"\u00a0a b\u2003", "a b"},
  };
  for (const auto& [text, normalized] : cases) {
    EXPECT_EQ(normalize_optional_text(text), normalized) << text.value_or("(none)");
  }
}

TEST_F(DiscoCacheTest, ServerInfoReadsItsAddressListsAndAnUnreadableOneIsEmpty) {
  EXPECT_EQ(block(cached_server_info(pool(), "me@x", "x")).value(), std::nullopt);
  // Only one list is well formed: admin_json holds an object and the remaining lists are not set,
  // yet the row as a whole must still be read.
  exec(
      "INSERT INTO server_info (account, domain, software_name, abuse_json, admin_json)"
      " VALUES ('me@x', 'x', 'Prosody', '[\"mailto:abuse@x\",\"xmpp:abuse@x\"]', '{}')");
  EXPECT_EQ(
      block(cached_server_info(pool(), "me@x", "x")).value(),
      (CachedServerInfo{.software_name = "Prosody", .abuse = {"mailto:abuse@x", "xmpp:abuse@x"}}));
  EXPECT_EQ(block(cached_server_info(pool(), "other@x", "x")).value(), std::nullopt);
}

}  // namespace disco_test
}  // namespace
}  // namespace tessarin_data::db::disco
