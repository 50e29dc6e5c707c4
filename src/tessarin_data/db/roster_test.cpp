#include "tessarin_data/db/roster.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_data/db/blocking.hpp"
#include "tessarin_data/db/message_live_location.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::roster {
namespace {
namespace roster_test {

using xmpp::roster::Subscription;

RosterItem item(std::string jid, std::string name, Subscription subscription = Subscription::Both,
                std::vector<std::string> groups = {}) {
  return RosterItem{.jid = std::move(jid),
                    .name = std::move(name),
                    .groups = std::move(groups),
                    .subscription = subscription};
}

std::vector<std::string> jids_of(const std::vector<RosterItem>& items) {
  std::vector<std::string> jids;
  for (const auto& i : items) jids.push_back(i.jid);
  return jids;
}

class RosterStoreTest : public test_support::DatabaseTest {
 protected:
  RosterStoreTest() {
    exec(
        "INSERT INTO roster (account, jid, name, subscription, local_nick, groups_json) VALUES"
        " ('me@x', 'ann@x', 'Ann', 'both', 'Annie', '[\"a\"]'),"
        " ('me@x', 'bob@x', 'Bob', 'to', '', ''),"
        " ('me@x', 'nick-only@x', '', 'none', 'N', ''),"
        " ('you@x', 'ann@x', 'Other', 'both', '', '')");
  }
  std::string rows(const std::string& account = "me@x") {
    return query_text(
               "SELECT group_concat(jid || '=' || name || '/' || subscription || '/' ||"
               " local_nick || '/' || groups_json, ' ') FROM (SELECT * FROM roster WHERE"
               " account = '" +
               account + "' ORDER BY jid)")
        .value_or("");
  }
};

TEST_F(RosterStoreTest, ReplacementKeepsNicknamesAndReportsOnlyNewNames) {
  struct ReplaceCase {
    const char* what;
    std::vector<RosterItem> items;
    std::vector<std::string> changed;
    std::string rows_after;
  };
  const ReplaceCase cases[] = {
      {"an empty roster empties the account", {}, {}, ""},
      {"same names, other states: nothing changed, states stored",
       {item("ann@x", "Ann", Subscription::From, {"b", "c"}), item("bob@x", "Bob")},
       {},
       "ann@x=Ann/from/Annie/[\"b\",\"c\"] bob@x=Bob/both//[]"},
      {"a renamed and a new contact; a removal and an absent row are deleted",
       {item("ann@x", "Anna"), item("bob@x", "", Subscription::Remove), item("cid@x", "")},
       {"ann@x", "cid@x"},
       "ann@x=Anna/both/Annie/[] cid@x=/both//[]"},
      {"removals only empty the account", {item("bob@x", "Bob", Subscription::Remove)}, {}, ""},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM roster WHERE account = 'me@x'");
    exec(
        "INSERT INTO roster (account, jid, name, subscription, local_nick, groups_json) VALUES"
        " ('me@x', 'ann@x', 'Ann', 'both', 'Annie', '[\"a\"]'),"
        " ('me@x', 'bob@x', 'Bob', 'to', '', ''), ('me@x', 'nick-only@x', '', 'none', 'N', '')");
    auto changed = block(replace_roster(pool(), "me@x", c.items));
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
    EXPECT_EQ(jids_of(*changed), c.changed);
    EXPECT_EQ(rows(), c.rows_after);
    EXPECT_EQ(rows("you@x"), "ann@x=Other/both//");
  }
}

TEST_F(RosterStoreTest, AFailedReplacementChangesNothing) {
  exec(
      "CREATE TRIGGER refuse_roster_zed BEFORE INSERT ON roster WHEN NEW.jid = 'zed@x'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = rows();
  auto changed = block(replace_roster(pool(), "me@x", {item("ann@x", "New"), item("zed@x", "Z")}));
  EXPECT_FALSE(changed.has_value());
  EXPECT_EQ(rows(), before);
}

TEST(RosterGroups, DecodingNeverFailsAndEncodingIsCompact) {
  EXPECT_EQ(encode_groups({"a", "b \"c\""}), "[\"a\",\"b \\\"c\\\"\"]");
  EXPECT_EQ(decode_groups("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  for (const char* broken : {"", "nope", "{}", "[1]", "[\"a\", null]"}) {
    EXPECT_TRUE(decode_groups(broken).empty()) << broken;
  }
}

TEST_F(RosterStoreTest, VersionIsOneRowPerAccount) {
  ASSERT_TRUE(block(set_roster_version(pool(), "me@x", "v1")).has_value());
  ASSERT_TRUE(block(set_roster_version(pool(), "me@x", "v2")).has_value());
  EXPECT_EQ(query_text("SELECT group_concat(version) FROM roster_versions WHERE account = 'me@x'"),
            "v2");
}

TEST_F(RosterStoreTest, BlockListFollowsAddsAndRemovals) {
  namespace blocking = tessarin_data::db::blocking;
  for (const char* jid : {"b@x", "B@x", "a@x", "a@x"}) {
    ASSERT_TRUE(block(blocking::add_blocked(pool(), "me@x", jid)).has_value());
  }
  ASSERT_TRUE(block(blocking::add_blocked(pool(), "you@x", "a@x")).has_value());
  EXPECT_EQ(block(blocking::load_block_list(pool(), "me@x")).value(),
            (std::vector<std::string>{"B@x", "a@x", "b@x"}));
  ASSERT_TRUE(block(blocking::remove_blocked(pool(), "me@x", "a@x")).has_value());
  EXPECT_EQ(block(blocking::load_block_list(pool(), "me@x")).value(),
            (std::vector<std::string>{"B@x", "b@x"}));
  ASSERT_TRUE(block(blocking::remove_blocked(pool(), "me@x", "")).has_value());
  EXPECT_TRUE(block(blocking::load_block_list(pool(), "me@x")).value().empty());
  EXPECT_EQ(block(blocking::load_block_list(pool(), "you@x")).value().size(), 1u);
}

TEST_F(RosterStoreTest, ALiveLocationStopMarksOnlyItsSendersMessage) {
  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, sender, is_outgoing, media_meta) VALUES"
      " ('me@x', 'copy', 'room@muc.x', 1, 'room@muc.x/eve', 0,"
      " '{\"live_location\":{\"session_id\":\"s1\"}}'),"
      " ('me@x', 'real', 'room@muc.x', 2, 'room@muc.x/ann', 0,"
      " '{\"a\":1,\"live_location\":{\"session_id\":\"s1\",\"expires_ts\":9}}'),"
      " ('me@x', 'own', 'bob@x', 3, 'me@x', 1, '{\"live_location\":{\"session_id\":\"s2\","
      "\"stopped\":true}}'),"
      " ('me@x', 'broken', 'bob@x', 4, 'bob@x', 0, 'not json'),"
      " ('me@x', 'flat', 'bob@x', 5, 'bob@x', 0, '{\"live_location\":\"s3\"}')");
  namespace message = tessarin_data::db::message;
  struct StopCase {
    const char* chat;
    const char* session;
    const char* sender;
    bool written;
  };
  const StopCase cases[] = {
      {"room@muc.x", "s1", "room@muc.x/ann", true},
      {"room@muc.x", "s1", "room@muc.x/mallory", false},
      {"bob@x", "s2", "me@x", true},
      {"bob@x", "s2", "bob@x", false},
      {"bob@x", "s3", "bob@x", false},
      {"bob@x", "unknown", "bob@x", false},
  };
  for (const StopCase& c : cases) {
    auto marked =
        block(message::mark_live_location_stopped(pool(), "me@x", c.chat, c.session, c.sender));
    ASSERT_TRUE(marked.has_value()) << marked.error().to_string();
    EXPECT_EQ(*marked, c.written) << c.chat << " " << c.session << " " << c.sender;
  }
  EXPECT_EQ(query_text("SELECT group_concat(uid || '=' || media_meta, ' ') FROM (SELECT * FROM"
                       " messages WHERE account = 'me@x' ORDER BY ts)"),
            "copy={\"live_location\":{\"session_id\":\"s1\"}}"
            " real={\"a\":1,\"live_location\":{\"expires_ts\":9,\"session_id\":\"s1\","
            "\"stopped\":true}}"
            " own={\"live_location\":{\"session_id\":\"s2\",\"stopped\":true}}"
            " broken=not json flat={\"live_location\":\"s3\"}");
}

}  // namespace roster_test
}  // namespace
}  // namespace tessarin_data::db::roster
