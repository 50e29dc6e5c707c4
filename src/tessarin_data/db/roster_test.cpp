/*
 * Exercises the roster store and its neighbours (bookmarks, block list, presence merging, live
 * location stops) against a test database. RosterStoreTest seeds two accounts, so that a change to
 * me@x can be checked for leaks into you@x. Tests call the store's tasks through block and then
 * compare either the returned value or the table itself, read back with raw SQL. The two plain
 * TEST cases need no database, because they call pure functions.
 */
#include "tessarin_data/db/roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessarin_data/db/blocking.hpp"
#include "tessarin_data/db/message_live_location.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::roster {
namespace {
namespace roster_test {

using xmpp::roster::Subscription;

// Subscription defaults to Both here, unlike RosterItem's own None, and ask keeps its default of
// false.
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

// Seeds three contacts for me@x and one for you@x before each test. ann@x exists under both
// accounts with different names, so a statement that forgets the account condition shows up;
// nick-only@x carries a local nick and no name.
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
  // Flattens an account's roster into one string, sorted by JID; the seeded Ann reads
  // ann@x=Ann/both/Annie/["a"]. group_concat over no rows gives NULL, which value_or turns into ""
  // for an emptied account. The ask and remote_nick columns are not shown, so a change there goes
  // unnoticed.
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
  // Each case starts from the same three rows. In the second, Ann's subscription and groups change
  // but her name does not, so changed stays empty while the row is rewritten and Annie survives.
  // nick-only@x is not in the list and disappears. In the third, cid@x is reported although its
  // name is empty, because the contact is new; bob@x is deleted and not reported.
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
    // Undoes the previous case for me@x alone. The you@x row comes from the constructor and is
    // never reset, so the last check in the loop would catch damage done by an earlier case too.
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
  // Each trigger makes one statement of the replacement fail: an upsert, or a deletion in
  // the last of several bounded statements.
  struct FailureCase {
    const char* what;
    const char* trigger;
  };
  const FailureCase cases[] = {
      {"an upsert fails",
       "CREATE TRIGGER refuse_roster BEFORE INSERT ON roster WHEN NEW.jid = 'zed@x'"
       " BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"a deletion fails",
       "CREATE TRIGGER refuse_roster BEFORE DELETE ON roster WHEN OLD.jid = 'nick-only@x'"
       " BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  // The recursion stops at i = 1200, so the account holds 1,203 rows with the three seeded ones.
  // The replacement below keeps just ann@x of them and has 1,202 to delete, enough to need more
  // than one bounded statement.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
      " INSERT INTO roster (account, jid) SELECT 'me@x', 'filler' || i || '@x' FROM n");
  const std::string before = rows();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    exec(c.trigger);
    // Both cases would rename ann@x to New and add zed@x if they succeeded. Comparing with the
    // rows taken beforehand shows that neither a partial upsert nor a partial deletion is left
    // behind.
    auto changed =
        block(replace_roster(pool(), "me@x", {item("ann@x", "New"), item("zed@x", "Z")}));
    EXPECT_FALSE(changed.has_value());
    EXPECT_EQ(rows(), before);
    // Both cases create a trigger of this name, so the next CREATE TRIGGER would fail if the old
    // one were still there.
    exec("DROP TRIGGER refuse_roster");
  }
}

TEST_F(RosterStoreTest, RostersBeyondTheBoundValueLimitAreReplacedWhole) {
  // Above 32,766, SQLite's default limit on bound values in one statement, so binding one value
  // per contact in a single statement would fail.
  constexpr int kContacts = 40'000;
  std::vector<RosterItem> many;
  for (int i = 0; i < kContacts; ++i) many.push_back(item("c" + std::to_string(i) + "@x", "C"));
  auto first = block(replace_roster(pool(), "me@x", many));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // None of the 40,000 JIDs was stored before, so each counts as changed.
  EXPECT_EQ(first->size(), static_cast<std::size_t>(kContacts));
  // A list that keeps one of them deletes the other 39,999 and the three older rows.
  auto second = block(replace_roster(pool(), "me@x", {item("c7@x", "C")}));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  // c7@x keeps its name C, and deleted contacts are not reported, so nothing counts as changed.
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(rows(), "c7@x=C/both//[]");
  EXPECT_EQ(rows("you@x"), "ann@x=Other/both//");
}

TEST_F(RosterStoreTest, LocalNickStaysWithTheRosterAndGoesWithoutIt) {
  ASSERT_TRUE(block(set_local_nick(pool(), "me@x", "bob@x", "Bobby")).has_value());
  // stranger@x has no roster row yet, so setting the nick creates one. Its other columns show as
  // an empty name, none, 0 and empty groups, which join to "/none/0/".
  ASSERT_TRUE(block(set_local_nick(pool(), "me@x", "stranger@x", "S")).has_value());
  EXPECT_EQ(query_text("SELECT name || '/' || subscription || '/' || ask || '/' || groups_json"
                       " FROM roster WHERE account = 'me@x' AND jid = 'stranger@x'"),
            "/none/0/");
  auto changed = block(replace_roster(pool(), "me@x", {item("bob@x", "Robert")}));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(jids_of(*changed), std::vector<std::string>{"bob@x"});
  // bob@x takes the new name and keeps Bobby. The row made for stranger@x is not in the list and
  // goes, nick included.
  EXPECT_EQ(rows(), "bob@x=Robert/both/Bobby/[]");
  EXPECT_EQ(block(display_name(pool(), "me@x", "bob@x")).value(), "Bobby");
}

TEST_F(RosterStoreTest, DisplayNameTakesTheFirstNonEmptyName) {
  exec(
      "INSERT INTO roster (account, jid, name, local_nick, remote_nick) VALUES"
      " ('me@x', 'local@x', 'Name', 'Local', 'Remote'), ('me@x', 'named@x', 'Name', '', 'Remote'),"
      " ('me@x', 'remote@x', '', '', 'Remote'), ('me@x', 'none@x', '', '', '')");
  // A contact with three empty names gives nullopt, the same as a JID with no row. load_contacts
  // differs here: it returns '' for such a contact.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"local@x", "Local"},     {"named@x", "Name"},        {"remote@x", "Remote"},
      {"none@x", std::nullopt}, {"absent@x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [jid, expected] : cases) {
    auto name = block(display_name(pool(), "me@x", jid));
    ASSERT_TRUE(name.has_value()) << name.error().to_string();
    EXPECT_EQ(*name, expected) << jid;
  }
}

TEST_F(RosterStoreTest, StoredItemsAndJidsReadBack) {
  // Plants values the store has to tolerate on reading: an unknown subscription word, an ask other
  // than 0 or 1, a JID with a resource and an empty JID.
  exec(
      "INSERT INTO roster (account, jid, name, subscription, ask) VALUES"
      " ('me@x', 'odd@x', 'Odd', 'sideways', 2), ('me@x', 'ann@x/phone', '', 'both', 0),"
      " ('me@x', '', '', 'none', 0)");
  auto ann = block(load_roster_item(pool(), "me@x", "ann@x")).value();
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(
      *ann,
      (RosterItem{
          .jid = "ann@x", .name = "Ann", .groups = {"a"}, .subscription = Subscription::Both}));
  auto odd = block(load_roster_item(pool(), "me@x", "odd@x")).value();
  ASSERT_TRUE(odd.has_value());
  // The unknown word 'sideways' reads as None instead of failing the load, and an ask of 2 counts
  // as true.
  EXPECT_EQ(odd->subscription, Subscription::None);
  EXPECT_TRUE(odd->ask);
  // bob@x is in the roster of me@x alone, so the lookup under you@x finds nothing.
  EXPECT_FALSE(block(load_roster_item(pool(), "you@x", "bob@x")).value().has_value());
  // The JID with a resource repeats ann@x and adds nothing; the empty one is left out.
  EXPECT_EQ(block(load_roster_jids(pool(), "me@x")).value(),
            (std::vector<std::string>{"ann@x", "bob@x", "nick-only@x", "odd@x"}));
}

TEST_F(RosterStoreTest, KnownJidsJoinRosterBookmarksAndMembersOnce) {
  // ann@x is both a contact and a room member and must come back once. '@bad' has no local part
  // before the @, so it is no valid JID and is left out; zed@z belongs to the other account.
  exec(
      "INSERT INTO bookmarks (account, room_jid) VALUES ('me@x', 'room@muc.x'), ('me@x', '@bad');"
      "INSERT INTO muc_members (account, room_jid, member_jid) VALUES"
      " ('me@x', 'room@muc.x', 'ann@x'), ('me@x', 'room@muc.x', 'eve@y'),"
      " ('you@x', 'room@muc.x', 'zed@z')");
  auto jids = block(load_known_jids(pool(), "me@x"));
  ASSERT_TRUE(jids.has_value()) << jids.error().to_string();
  std::vector<std::string> known;
  for (const auto& jid : *jids) known.push_back(jid.str());
  // Sorting first keeps the test independent of the order load_known_jids returns.
  std::ranges::sort(known);
  EXPECT_EQ(known,
            (std::vector<std::string>{"ann@x", "bob@x", "eve@y", "nick-only@x", "room@muc.x"}));
}

TEST(RosterPresence, MergeRanksOnlineDndXaThenAway) {
  using enum tessarin_core::enums::PresenceStatus;
  // Each tuple is the current status, the incoming word and the expected result. The higher rank
  // wins whichever side it comes from: Xa with "dnd" becomes Dnd, while Online with "away" stays
  // Online. "offline" and "unavailable" do not lower a status already held.
  const std::tuple<tessarin_core::enums::PresenceStatus, const char*,
                   tessarin_core::enums::PresenceStatus>
      cases[] = {
          {Away, "offline", Away},     {Xa, "dnd", Dnd},    {Dnd, "available", Online},
          {Unknown, "chat", Away},     {Offline, "xa", Xa}, {Online, "away", Online},
          {Away, "unavailable", Away},
      };
  for (const auto& [current, word, merged] : cases) {
    EXPECT_EQ(merge_presence(current, word), merged) << word;
  }
}

TEST_F(RosterStoreTest, BookmarksKeepTheirExtensions) {
  ASSERT_TRUE(block(upsert_bookmark(pool(), "me@x", "room@muc.x", "me", true, "Room")));
  auto fresh = block(load_bookmark(pool(), "me@x", "room@muc.x")).value();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (BookmarkRow{
                        .room_jid = "room@muc.x", .nick = "me", .autojoin = true, .name = "Room"}));
  ASSERT_TRUE(block(set_bookmark_extensions(pool(), "me@x", "room@muc.x", "<x/>")));
  // The second upsert blanks nick, autojoin and name but must leave the extensions alone, so the
  // row read back differs from a default BookmarkRow in just its JID and <x/>.
  ASSERT_TRUE(block(upsert_bookmark(pool(), "me@x", "room@muc.x", "", false, "")));
  EXPECT_EQ(*block(load_bookmark(pool(), "me@x", "room@muc.x")).value(),
            (BookmarkRow{.room_jid = "room@muc.x", .extensions_xml = "<x/>"}));
  // Writes an autojoin of 2 directly, which the bool parameter of upsert_bookmark is not meant to
  // carry, to show that both readers take any nonzero value as true.
  exec("UPDATE bookmarks SET autojoin = 2, name = 'Two' WHERE room_jid = 'room@muc.x'");
  EXPECT_TRUE(block(load_bookmark(pool(), "me@x", "room@muc.x")).value()->autojoin);
  EXPECT_EQ(block(bookmark_name_and_autojoin(pool(), "me@x", "room@muc.x")).value(),
            std::pair(std::string("Two"), true));
  EXPECT_FALSE(block(load_bookmark(pool(), "you@x", "room@muc.x")).value().has_value());
  EXPECT_FALSE(
      block(bookmark_name_and_autojoin(pool(), "you@x", "room@muc.x")).value().has_value());
  EXPECT_EQ(block(stale_bookmarks(pool(), "me@x", {"other@muc.x"})).value(),
            std::vector<std::string>{"room@muc.x"});
  EXPECT_TRUE(block(stale_bookmarks(pool(), "me@x", {"room@muc.x"})).value().empty());
}

TEST(RosterGroups, DecodingNeverFailsAndEncodingIsCompact) {
  EXPECT_EQ(encode_groups({"a", "b \"c\""}), "[\"a\",\"b \\\"c\\\"\"]");
  EXPECT_EQ(decode_groups("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  // Invalid JSON, an object in place of an array and an array with a non-string element all decode
  // to no groups. One bad element voids the whole list: ["a", null] does not yield "a".
  for (const char* broken : {"", "nope", "{}", "[1]", "[\"a\", null]"}) {
    EXPECT_TRUE(decode_groups(broken).empty()) << broken;
  }
}

TEST_F(RosterStoreTest, VersionIsOneRowPerAccount) {
  ASSERT_TRUE(block(set_roster_version(pool(), "me@x", "v1")).has_value());
  ASSERT_TRUE(block(set_roster_version(pool(), "me@x", "v2")).has_value());
  // group_concat would give both versions joined by a comma if the second call had added a row
  // instead of replacing the first.
  EXPECT_EQ(query_text("SELECT group_concat(version) FROM roster_versions WHERE account = 'me@x'"),
            "v2");
  EXPECT_EQ(block(load_roster_version(pool(), "me@x")).value(), "v2");
  EXPECT_FALSE(block(load_roster_version(pool(), "you@x")).value().has_value());
}

TEST_F(RosterStoreTest, BlockListFollowsAddsAndRemovals) {
  namespace blocking = tessarin_data::db::blocking;
  // Adding a@x twice succeeds both times and lists it once. B@x and b@x are separate entries, and
  // byte order puts 'B' (0x42) before 'a' (0x61).
  for (const char* jid : {"b@x", "B@x", "a@x", "a@x"}) {
    ASSERT_TRUE(block(blocking::add_blocked(pool(), "me@x", jid)).has_value());
  }
  ASSERT_TRUE(block(blocking::add_blocked(pool(), "you@x", "a@x")).has_value());
  EXPECT_EQ(block(blocking::load_block_list(pool(), "me@x")).value(),
            (std::vector<std::string>{"B@x", "a@x", "b@x"}));
  ASSERT_TRUE(block(blocking::remove_blocked(pool(), "me@x", "a@x")).has_value());
  EXPECT_EQ(block(blocking::load_block_list(pool(), "me@x")).value(),
            (std::vector<std::string>{"B@x", "b@x"}));
  // An empty JID clears the account's whole block list, so a caller must not pass one by accident.
  // The entry of you@x stays.
  ASSERT_TRUE(block(blocking::remove_blocked(pool(), "me@x", "")).has_value());
  EXPECT_TRUE(block(blocking::load_block_list(pool(), "me@x")).value().empty());
  EXPECT_EQ(block(blocking::load_block_list(pool(), "you@x")).value().size(), 1u);
}

TEST_F(RosterStoreTest, ALiveLocationStopMarksOnlyItsSendersMessage) {
  // copy and real share session s1 in one room but have different senders. broken holds text that
  // is not JSON and flat has a string where the object belongs; both sit in the bob@x chat, so
  // lookups there must get past them.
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
  // The sender has to match the message as well as the chat and session. own is stopped already
  // and still reports true, so repeating a stop is no failure. The s3 case finds no session,
  // because live_location is a plain string there.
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
  // Only real changes: it gains stopped, and its live_location keys come back in alphabetical
  // order, with expires_ts ahead of session_id. The expected text therefore depends on how the
  // JSON is written out again.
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
