/*
 * Checks load_contacts and load_groups against rows written straight into the test database with
 * SQL. Each test inserts its rows through exec, runs the loader to completion with block, and
 * compares the output in order, so it covers the sorting as well as the fields. Some inserted rows
 * must stay out of the result: a contact of another account and a chat without a bookmark.
 */
#include "tessarin_data/db/roster_list.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::roster {
namespace {
namespace roster_list_test {

using tessarin_core::enums::NotificationSetting;

class RosterListTest : public test_support::DatabaseTest {};

TEST_F(RosterListTest, ContactsComeInByteOrderWithTheirDisplayNameAndAvatar) {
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
  ASSERT_EQ(contacts->size(), 5u);
  // Byte order puts 'U' (0x55) before 'n' (0x6e), and 'named' before 'nameless' because 'd' comes
  // before 'l'. The contact of other@x is absent, which leaves five of the six rows.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Upper@x", ""},     {"named@x", "Roster"},        {"nameless@x", ""},
      {"nick@x", "Local"}, {"published@x", "Published"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*contacts)[i].jid, expected[i].first);
    EXPECT_EQ((*contacts)[i].display_name, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ((*contacts)[3].local_nick, "Local");
  // named@x sits at index 1 and has the one avatar link; Upper@x has none, so its URL is ''.
  EXPECT_TRUE((*contacts)[1].avatar_url.starts_with("file://")) << (*contacts)[1].avatar_url;
  EXPECT_EQ((*contacts)[0].avatar_url, "");
}

TEST_F(RosterListTest, GroupsTakeTheirChatStateOrDefaults) {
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
  // alone@rooms has no chat row and takes the defaults. odd@rooms has an empty name on both sides,
  // and its word 'loud' is no known setting, so it yields nullopt. only-chat@rooms is missing
  // because the query starts from bookmarks.
  const std::vector<GroupRow> expected = {
      {"alone@rooms", "me", true, "Bookmark", "", "", false, false, false, std::nullopt},
      {"chat@rooms", "me2", false, "Chat name", "", "Topic", true, true, true,
       NotificationSetting::OnMention},
      {"odd@rooms", "me4", false, "", "", "", false, false, false, std::nullopt},
      {"unnamed@rooms", "me3", false, "Bookmark", "", "", false, false, false,
       NotificationSetting::Never},
  };
  EXPECT_EQ(*groups, expected);
}

}  // namespace roster_list_test
}  // namespace
}  // namespace tessarin_data::db::roster
