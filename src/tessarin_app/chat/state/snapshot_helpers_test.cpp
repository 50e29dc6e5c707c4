/*
 * Checks the two pure helpers behind the start-up snapshot, with no database or session. One turns
 * contacts and bookmarked groups into a single list of chats, and the other picks from that list
 * the rooms whose information should be fetched.
 */
#include "tessarin_app/chat/state/helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace snapshot_helpers_test {

namespace helpers = tessarin_app::chat::state::helpers;
using tessarin_core::models::XmppChat;
using tessarin_proto::models::Contact;
using tessarin_proto::models::Group;

std::vector<std::string> ids_of(const std::vector<XmppChat>& chats) {
  std::vector<std::string> ids;
  for (const auto& chat : chats) ids.push_back(chat.id.str());
  return ids;
}

TEST(StartupSnapshot, ContactsComeFirstDuplicatesAreDroppedAndABookmarkMergesIntoItsContact) {
  // The second ann@x must lose to the first, and the entry without a jid must vanish.
  const std::vector<Contact> contacts = {
      {.jid = "ann@x", .name = "Ann", .photo = ""},
      {.jid = "ann@x", .name = "Second Ann", .photo = ""},
      {.jid = "", .name = "Nobody", .photo = ""},
      {.jid = "both@x", .name = "Contact Name", .photo = "file:///p.png"},
  };
  // both@x is also a contact and has to merge with it, while @@bad is no valid address and is
  // dropped.
  const std::vector<Group> groups = {
      {.jid = "room@conference.x", .name = "", .subject = "Topic", .nick = "me"},
      {.jid = "both@x",
       .name = "Room Name",
       .subject = "Room Topic",
       .nick = "nick",
       .autojoin = true},
      {.jid = "@@bad", .name = "Bad"},
  };
  const auto chats = helpers::snapshot_chats(contacts, groups);
  // Seven entries leave three chats; the merged one keeps its contact's place ahead of the plain
  // room.
  ASSERT_EQ(ids_of(chats), (std::vector<std::string>{"ann@x", "both@x", "room@conference.x"}));
  EXPECT_EQ(chats[0].name, "Ann");
  EXPECT_FALSE(chats[0].is_group);
  const XmppChat& merged = chats[1];
  EXPECT_TRUE(merged.is_group);
  EXPECT_TRUE(merged.room_autojoin);
  // The contact's name wins, and the room's name survives as the title.
  EXPECT_EQ(merged.name, "Contact Name");
  EXPECT_EQ(merged.room_subject, "Room Topic");
  EXPECT_EQ(merged.room_nick, "nick");
  EXPECT_EQ(merged.room_title, "Room Name");
  EXPECT_EQ(merged.photo, "file:///p.png");
  const XmppChat& unnamed = chats[2];
  EXPECT_TRUE(unnamed.is_group);
  // An empty name is stored as absent, not as an empty text.
  EXPECT_EQ(unnamed.name, std::nullopt);
  EXPECT_EQ(unnamed.room_title, std::nullopt);
  EXPECT_EQ(unnamed.room_subject, "Topic");
}

TEST(StartupSnapshot, WithoutADescriptionEveryRoomIsRefreshed) {
  auto chats = helpers::snapshot_chats(
      {{.jid = "ann@x"}},
      {{.jid = "a@conference.x", .subject = "Topic"}, {.jid = "b@conference.x"}});
  // A subject alone does not spare a room from the refresh.
  EXPECT_EQ(helpers::rooms_to_refresh(chats, false),
            (std::vector<std::string>{"a@conference.x", "b@conference.x"}));
  chats[1].room_subject = "Set";
  chats[1].room_description = " ";
  chats[2].room_subject = "Set";
  chats[2].room_description = "Described";
  EXPECT_EQ(helpers::rooms_to_refresh(chats, false), (std::vector<std::string>{"a@conference.x"}));
  // The flag overrides stored descriptions but still leaves the contact out.
  EXPECT_EQ(helpers::rooms_to_refresh(chats, true),
            (std::vector<std::string>{"a@conference.x", "b@conference.x"}));
}

}  // namespace snapshot_helpers_test
}  // namespace
