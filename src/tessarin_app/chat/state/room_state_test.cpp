/*
 * Runs the chat state actor against a database through a harness and checks both the rows it
 * leaves and the events it publishes. The tests seed rows under an account of their own, connect
 * the harness, then send a message or publish events. The actor spawns its database work, so
 * results are polled with eventually instead of being read straight after the send. Recorded
 * events add up over a harness's life, so the expected counts are running totals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/test_support.hpp"
#include "tessarin_app/chat/state/test_support.hpp"

namespace {
namespace room_state_test {

namespace events = tessarin_proto::events;
namespace messages = tessarin_app::chat::state::messages;
namespace db = tessarin_session::actor::test_support;
using tessarin_app::chat::state::test_support::ChatStateHarness;
using tessarin_core::models::MucRoomInfo;

// Nothing resets the recorded events, so the count covers all ChatUpdated events for the room
// since the harness began.
std::size_t room_updates(const ChatStateHarness& harness, const std::string& room) {
  std::size_t count = 0;
  for (const auto& updated : harness.events().of<events::ChatUpdated>()) {
    if (updated.chat.id.str() == room) ++count;
  }
  return count;
}

TEST(RoomState, RoomInformationWritesOnlyWhatItKnowsAndPublishesOnlyChanges) {
  const std::string room = "info@conference.x";
  db::exec(
      "INSERT INTO chats (id, account, name, is_group, room_subject, time_between_sends)"
      " VALUES ('" +
      room + "', 'rooms@x', 'Old', 1, 'Topic', 5)");
  db::exec("INSERT INTO bookmarks (account, room_jid, name) VALUES ('rooms@x', '" + room +
           "', 'Old')");
  ChatStateHarness harness("rooms@x");
  harness.connect();
  const struct {
    const char* name;
    MucRoomInfo info;
    std::size_t published_after;
    const char* stored;  // name|subject|title|slow mode
  } cases[] = {
      {"blank texts, same interval",
       {.name = " ", .subject = "", .slow_mode_duration = 5},
       0,
       "Old|Topic|NULL|5"},
      {"a new name", {.name = "  New  "}, 1, "New|Topic|New|5"},
      {"a new interval", {.slow_mode_duration = 9}, 2, "New|Topic|New|9"},
  };
  // The cases share one room and build on each other: the first must leave the seeded row alone,
  // the second sets name and title to the trimmed "New", and the third changes only the interval,
  // from 5 to 9. The totals therefore run 0, 1, 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)harness.send(messages::UpdateMucRoomInfo{.infos = {{room, c.info}, {"other@c.x", c.info}},
                                                   .requested = {room}});
    // The row is published after its write, and only when it changed: a publication of a
    // case that should have none shows in the counts of the cases after it.
    const std::string stored_query =
        "SELECT name || '|' || room_subject || '|' || COALESCE(room_title, 'NULL') || '|' || "
        "time_between_sends FROM chats WHERE account = 'rooms@x' AND id = '" +
        room + "'";
    EXPECT_TRUE(rt::test_support::eventually([&] {
      return db::query_texts(stored_query) == c.stored &&
             room_updates(harness, room) == c.published_after;
    })) << db::query_texts(stored_query)
        << " " << room_updates(harness, room);
  }
  // The bookmark takes the trimmed name from the second case, and the blank name of the third must
  // not wipe it.
  EXPECT_EQ(db::query_texts("SELECT name FROM bookmarks WHERE account = 'rooms@x'"), "New");
  EXPECT_EQ(db::query_int("SELECT COUNT(*) FROM chats WHERE id = 'other@c.x'"), 0);
}

TEST(RoomState, JoinProgressIsAnnouncedOnceEachWay) {
  db::exec(
      "INSERT INTO bookmarks (account, room_jid, autojoin) VALUES ('joins@x', 'a@c.x', 1),"
      " ('joins@x', 'b@c.x', 1)");
  ChatStateHarness harness("joins@x");
  harness.connect();
  auto progress = [&] { return harness.events().of<events::MucAutojoinProgress>(); };
  // Neither room has a chat row yet: the metadata update has to make it, and group_state has to
  // end up as room_join_pending = 1.
  for (const char* room : {"a@c.x", "b@c.x"}) {
    harness.publish(events::ChatMetadataUpdated{
        {.chat_id = tessarin_core::models::ChatId::from_str(room).value(),
         .is_group = true,
         .group_state = true}});
  }
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return db::query_int(
               "SELECT COUNT(*) FROM chats WHERE account = 'joins@x' AND "
               "room_join_pending = 1") == 2;
  }));
  // A recount once both rows are pending.
  harness.publish(events::MucJoinFailed{.chat_id = "unknown@c.x"});
  ASSERT_TRUE(rt::test_support::eventually([&] { return progress().size() == 1; }));
  EXPECT_TRUE(progress().front().in_progress);
  // One of the two rooms is still pending after this, so the end of the joining must not be
  // announced yet.
  harness.publish(events::MucConnectionChanged{.chat_id = "a@c.x", .connected = true});
  // The connection writes no recount: the next event's recount must see it written.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return db::query_int(
               "SELECT COUNT(*) FROM chats WHERE account = 'joins@x' AND "
               "room_join_pending = 1") == 1;
  }));
  // The last pending room fails, the count drops from 1 to 0, and the recount publishes the end.
  harness.publish(events::MucJoinFailed{.chat_id = "b@c.x"});
  ASSERT_TRUE(rt::test_support::eventually([&] { return progress().size() == 2; }));
  EXPECT_FALSE(progress().back().in_progress);
  // Again nothing is pending, but the end was already announced, so the total has to stay at 2.
  harness.publish(events::MucJoinFailed{.chat_id = "b@c.x"});
  harness.settle_bus();
  EXPECT_EQ(progress().size(), 2u);
}

TEST(RoomState, AFreshBindForgetsStoredPresenceAndRepublishesOneToOneChats) {
  db::exec("INSERT INTO chats (id, account) VALUES ('friend@x', 'bind@x')");
  db::exec("INSERT INTO chats (id, account, is_group) VALUES ('group@c.x', 'bind@x', 1)");
  db::exec(
      "INSERT INTO contact_presence (account, jid, resource, status) VALUES"
      " ('bind@x', 'friend@x', 'r', 'available')");
  ChatStateHarness harness("");
  harness.connect();
  harness.publish(
      events::ConnectionChanged{.connected = true, .resumed = false, .jid = "bind@x/phone"});
  // The rows are stored under bind@x, the event's jid without its resource.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return db::query_int("SELECT COUNT(*) FROM contact_presence WHERE account = 'bind@x'") == 0 &&
           room_updates(harness, "friend@x") == 1;
  }));
  // An event that must not come cannot be polled for, so the bus is settled before the group's
  // count is read.
  harness.settle_bus();
  EXPECT_EQ(room_updates(harness, "group@c.x"), 0u);
}

}  // namespace room_state_test
}  // namespace
