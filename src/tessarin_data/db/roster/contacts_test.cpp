/*
 * Checks the contact and group lists against a test database filled through plain SQL. Each test
 * inserts rows, runs a list function to its end with `block`, and compares the result with
 * hand-written expectations. The fixtures mix in rows of other accounts and of JIDs outside the
 * list, so a missing account filter or a wrong join shows up as an extra row or a wrong flag. Two
 * tests go past ordinary data: one makes the presence table unreadable for a while, the other
 * loads a roster of 40000 contacts.
 */
#include "tessarin_data/db/roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::roster {
namespace {
namespace contacts_test {

using tessarin_core::enums::NotificationSetting;

class RosterListTest : public test_support::DatabaseTest {};

TEST_F(RosterListTest, ContactsComeInByteOrderWithTheirDisplayNameAndAvatar) {
  // The five rows of me@x step through the name fallbacks: local nick, roster name, published
  // nick, then nothing for the last two. The sixth belongs to another account and must not be
  // listed.
  exec(
      "INSERT INTO roster (account, jid, name, local_nick, remote_nick) VALUES"
      " ('me@x', 'nick@x', 'Roster', 'Local', 'Published'),"
      " ('me@x', 'named@x', 'Roster', '', 'Published'),"
      " ('me@x', 'published@x', '', '', 'Published'),"
      " ('me@x', 'nameless@x', '', '', ''),"
      " ('me@x', 'Upper@x', '', '', ''),"
      " ('other@x', 'elsewhere@x', 'Other', '', '');"
      "INSERT INTO avatars (hash, mime, data) VALUES ('ab12', 'image/png', x'89504e47');"
      "INSERT INTO entity_avatar (account, jid, hash) VALUES ('me@x', 'named@x', 'ab12')");
  auto contacts = block(load_contacts(pool(), "me@x"));
  ASSERT_TRUE(contacts) << contacts.error().to_string();
  // A fatal check, because the lines below index the list without testing its size.
  ASSERT_EQ(contacts->size(), 5u);
  // Byte order puts the capital U (0x55) before every small letter, so "Upper@x" comes first.
  // "named@x" precedes "nameless@x" because they first differ at d and l.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Upper@x", ""},     {"named@x", "Roster"},        {"nameless@x", ""},
      {"nick@x", "Local"}, {"published@x", "Published"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*contacts)[i].jid, expected[i].first);
    EXPECT_EQ((*contacts)[i].display_name, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ((*contacts)[3].local_nick, "Local");
  // Index 1 is named@x, the one contact with an avatar row. Only the scheme of its URL is checked,
  // not the path.
  EXPECT_TRUE((*contacts)[1].avatar_url.starts_with("file://")) << (*contacts)[1].avatar_url;
  EXPECT_EQ((*contacts)[0].avatar_url, "");
}

TEST_F(RosterListTest, GroupsTakeTheirChatStateOrDefaults) {
  // Four bookmarks cover the cases: no chat row, a full chat row, a chat with an empty name, and a
  // bookmark and chat that are both unnamed. The chat without a bookmark must not appear.
  exec(
      "INSERT INTO bookmarks (account, room_jid, nick, autojoin, name) VALUES"
      " ('me@x', 'alone@rooms', 'me', 1, 'Bookmark'),"
      " ('me@x', 'chat@rooms', 'me2', 0, 'Bookmark'),"
      " ('me@x', 'unnamed@rooms', 'me3', 0, 'Bookmark'),"
      " ('me@x', 'odd@rooms', 'me4', 0, '');"
      "INSERT INTO chats (id, account, name, is_group, room_subject, muc_connected, muc_syncing,"
      " room_join_pending, notification_setting) VALUES"
      " ('chat@rooms', 'me@x', 'Chat name', 1, 'Topic', 1, 1, 1, 'on-mention'),"
      " ('unnamed@rooms', 'me@x', '', 1, NULL, 0, 0, 0, 'never'),"
      " ('odd@rooms', 'me@x', '', 1, NULL, 0, 0, 0, 'loud'),"
      " ('only-chat@rooms', 'me@x', 'No bookmark', 1, NULL, 0, 0, 0, NULL)");
  auto groups = block(load_groups(pool(), "me@x"));
  ASSERT_TRUE(groups) << groups.error().to_string();
  // The values follow the field order of GroupRow, where the avatar URL comes before the subject;
  // hence the empty text in front of "Topic". The setting 'loud' is not a known word and is
  // expected as none.
  const std::vector<GroupRow> expected = {
      {"alone@rooms", "me", true, "Bookmark", "", "", false, false, false, std::nullopt},
      {"chat@rooms", "me2", false, "Chat name", "", "Topic", true, true, true,
       NotificationSetting::OnMention},
      {"odd@rooms", "me4", false, "", "", "", false, false, false, std::nullopt},
      {"unnamed@rooms", "me3", false, "Bookmark", "", "", false, false, false,
       NotificationSetting::Never},
  };
  // Whole rows are compared, so a field added to GroupRow takes part through its defaulted
  // equality.
  EXPECT_EQ(*groups, expected);
}

TEST_F(RosterListTest, PresencesFoldIntoStatusNamesAndTheBestResourcesText) {
  using enum tessarin_core::enums::PresenceStatus;
  // One contact per case; each resource is (resource, status, priority, client, status text).
  struct Resource {
    const char* resource;
    const char* status;
    int priority;
    const char* client;  // null for NULL
    const char* text;    // null for NULL
  };
  // The expected status and text stand apart because they may come from different resources of the
  // same contact.
  struct FoldCase {
    const char* jid;
    std::vector<Resource> resources;
    tessarin_core::enums::PresenceStatus status;
    const char* client_names;
    const char* status_text;
  };
  // In tie@x resource b is inserted before a, yet the text of a is expected: resource name
  // decides, not insertion order. In blank@x the resource of greater priority has no text, so the
  // result is empty although the other has "T". In negative@x the text of priority -1 wins over
  // 255, so the stored 255 must not be read as the greater number; as a signed byte it is -1,
  // which leaves the choice to the status rank.
  const std::vector<FoldCase> cases = {
      {"none@x", {}, Offline, "", ""},
      {"dnd@x", {{"a", "away", 0, nullptr, "A"}, {"b", "dnd", 0, nullptr, "B"}}, Dnd, "", "B"},
      {"xa@x", {{"a", "xa", 0, nullptr, "A"}, {"b", "away", 0, nullptr, "B"}}, Xa, "", "A"},
      {"on@x",
       {{"a", "dnd", 0, nullptr, nullptr}, {"b", "available", 0, nullptr, "B"}},
       Online,
       "",
       "B"},
      {"off@x", {{"a", "offline", 0, nullptr, "A"}}, Away, "", "A"},
      {"odd@x", {{"a", "chat", 0, nullptr, "A"}}, Away, "", "A"},
      {"prio@x",
       {{"a", "online", 5, nullptr, "low"}, {"b", "away", 10, nullptr, "high"}},
       Online,
       "",
       "high"},
      {"negative@x",
       {{"a", "online", -1, nullptr, "neg"}, {"b", "away", 255, nullptr, "wrap"}},
       Online,
       "",
       "neg"},
      {"tie@x",
       {{"b", "away", 0, nullptr, "second"}, {"a", "away", 0, nullptr, "first"}},
       Away,
       "",
       "first"},
      {"blank@x",
       {{"a", "online", 1, nullptr, nullptr}, {"b", "online", 0, nullptr, "T"}},
       Online,
       "",
       ""},
      {"clients@x",
       {{"a", "away", 0, "A", nullptr},
        {"b", "away", 0, "", nullptr},
        {"c", "away", 0, "A", nullptr},
        {"d", "away", 0, "B", nullptr}},
       Away,
       "A, B",
       ""},
  };
  for (const FoldCase& c : cases) {
    exec(std::string("INSERT INTO roster (account, jid) VALUES ('me@x', '") + c.jid + "')");
    for (const Resource& r : c.resources) {
      // Builds an SQL literal, with a null pointer becoming NULL without quotes. Nothing is
      // escaped, so the texts in the cases must not contain a single quote.
      const auto quoted = [](const char* text) {
        return text ? "'" + std::string(text) + "'" : std::string("NULL");
      };
      exec(
          "INSERT INTO contact_presence (account, jid, resource, status, priority, client_name,"
          " status_text) VALUES ('me@x', '" +
          std::string(c.jid) + "', '" + r.resource + "', '" + r.status + "', " +
          std::to_string(r.priority) + ", " + quoted(r.client) + ", " + quoted(r.text) + ")");
    }
  }
  // Presences of a JID outside the roster, or of another account, change nothing.
  exec(
      "INSERT INTO contact_presence (account, jid, resource, status) VALUES"
      " ('me@x', 'stranger@x', 'r', 'online'), ('you@x', 'none@x', 'r', 'online'),"
      " ('me@x', '', 'r', 'online')");
  auto contacts = block(load_contacts(pool(), "me@x"));
  ASSERT_TRUE(contacts) << contacts.error().to_string();
  // Equal counts show that neither the stranger nor the empty JID was added as a contact.
  ASSERT_EQ(contacts->size(), cases.size());
  for (const FoldCase& c : cases) {
    // The list is sorted by JID while the cases are grouped by topic, so each contact is searched
    // for and not indexed.
    auto found = std::ranges::find(*contacts, std::string(c.jid), &ContactRow::jid);
    ASSERT_NE(found, contacts->end()) << c.jid;
    EXPECT_EQ(found->presence_status, c.status) << c.jid;
    EXPECT_EQ(found->client_names, c.client_names) << c.jid;
    EXPECT_EQ(found->status_text, c.status_text) << c.jid;
  }

  // A presence table that cannot be read leaves every contact offline.
  exec("ALTER TABLE contact_presence RENAME TO contact_presence_gone");
  // With the table renamed the presence query throws, yet the load must succeed and still list
  // every contact.
  auto offline = block(load_contacts(pool(), "me@x"));
  ASSERT_TRUE(offline) << offline.error().to_string();
  ASSERT_EQ(offline->size(), cases.size());
  for (const ContactRow& contact : *offline) {
    EXPECT_EQ(contact.presence_status, Offline) << contact.jid;
    EXPECT_EQ(contact.status_text, "") << contact.jid;
  }
  exec("ALTER TABLE contact_presence_gone RENAME TO contact_presence");
}

TEST_F(RosterListTest, ServicesAndAttentionComeFromTheirTables) {
  // buzz@x is a service only for another account, and person@x has a service row with the flag at
  // 0, so neither may count as one. The version of person@x has the attention feature only under
  // the other account, so a join on the version alone would wrongly set its flag.
  exec(
      "INSERT INTO roster (account, jid) VALUES ('me@x', 'bot@x'), ('me@x', 'person@x'),"
      " ('me@x', 'buzz@x');"
      "INSERT INTO entity_service (account, entity, is_service) VALUES ('me@x', 'bot@x', 1),"
      " ('me@x', 'person@x', 0), ('you@x', 'buzz@x', 1);"
      "INSERT INTO contact_presence (account, jid, resource, status, caps_ver) VALUES"
      " ('me@x', 'buzz@x', 'phone', 'online', 'v1'), ('me@x', 'person@x', 'pc', 'online', 'v2');"
      "INSERT INTO entity_caps (account, ver, feature) VALUES"
      " ('me@x', 'v1', 'urn:xmpp:attention:0'), ('me@x', 'v2', 'urn:xmpp:receipts'),"
      " ('you@x', 'v2', 'urn:xmpp:attention:0')");
  auto contacts = block(load_contacts(pool(), "me@x"));
  ASSERT_TRUE(contacts) << contacts.error().to_string();
  ASSERT_EQ(contacts->size(), 3u);
  // The expectations are in JID order, which is how the list arrives, so they can be compared by
  // index. Each holds the JID, the service flag and the attention flag.
  const std::tuple<const char*, bool, bool> expected[] = {
      {"bot@x", true, false}, {"buzz@x", false, true}, {"person@x", false, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*contacts)[i].jid, std::get<0>(expected[i]));
    EXPECT_EQ((*contacts)[i].is_service, std::get<1>(expected[i])) << (*contacts)[i].jid;
    EXPECT_EQ((*contacts)[i].supports_attention, std::get<2>(expected[i])) << (*contacts)[i].jid;
  }
}

TEST_F(RosterListTest, AvatarsOfRostersBeyondTheBoundValueLimitAreFound) {
  // 40000 contacts exceed SQLite's usual limit of 32766 bound values, so a lookup binding all JIDs
  // in one statement would fail and leave every avatar empty. The numbers are padded to five
  // digits, which makes byte order equal to number order. The two avatars sit near the two ends,
  // so c39999@x is found only if the JIDs past the first statement are looked up too.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)"
      " INSERT INTO roster (account, jid) SELECT 'me@x', 'c' || printf('%05d', i) || '@x' FROM n;"
      "INSERT INTO avatars (hash, mime, data) VALUES ('ab12', 'image/png', x'89504e47');"
      "INSERT INTO entity_avatar (account, jid, hash) VALUES ('me@x', 'c00001@x', 'ab12'),"
      " ('me@x', 'c39999@x', 'ab12')");
  auto contacts = block(load_contacts(pool(), "me@x"));
  ASSERT_TRUE(contacts) << contacts.error().to_string();
  ASSERT_EQ(contacts->size(), 40000u);
  std::vector<std::string> with_avatar;
  for (const ContactRow& contact : *contacts) {
    if (!contact.avatar_url.empty()) with_avatar.push_back(contact.jid);
  }
  // Comparing the full list also shows that no other contact received a URL.
  EXPECT_EQ(with_avatar, (std::vector<std::string>{"c00001@x", "c39999@x"}));
}

}  // namespace contacts_test
}  // namespace
}  // namespace tessarin_data::db::roster
