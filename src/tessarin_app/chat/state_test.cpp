/*
 * Tests the chat state actor from outside: each test sends messages or publishes events through a
 * harness, then checks the database, the recorded bus events, the cache file or the actor's own
 * fields. The database is shared by the whole process, so each test that stores chats uses an
 * account name of its own. Effects that may come after a reply are polled with `eventually`. A
 * check that something was not published first calls settle_bus, since otherwise a late event
 * could be missed.
 */
#include "tessarin_app/chat/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "rt/test_support.hpp"
#include "tessarin_app/chat/state/test_support.hpp"
#include "tessarin_core/paths.hpp"

namespace {
namespace state_test {

namespace events = tessarin_proto::events;
namespace messages = tessarin_app::chat::state::messages;
namespace db = tessarin_session::actor::test_support;
using tessarin_app::chat::state::ChatStateActor;
using tessarin_app::chat::state::test_support::ChatStateHarness;
using tessarin_core::enums::NotificationSetting;

// The ChatUpdated events of one chat recorded before the bus's marker at `before`.
std::vector<tessarin_core::models::XmppChat> updates_of(const ChatStateHarness& harness,
                                                        const std::string& chat) {
  // Reads the record as it stands at the call, so callers run settle_bus first to have everything
  // posted so far in it.
  std::vector<tessarin_core::models::XmppChat> found;
  for (const auto& updated : harness.events().of<events::ChatUpdated>()) {
    if (updated.chat.id.str() == chat) found.push_back(updated.chat);
  }
  return found;
}

// Writes the row straight to the table, past the actor, so that no ChatUpdated comes from the
// seeding and the tests can count exact numbers of updates.
void seed_chat(const std::string& account, const std::string& chat, bool is_group, bool closed) {
  db::exec("INSERT INTO chats (id, account, name, is_group, closed) VALUES ('" + chat + "', '" +
           account + "', 'Name', " + (is_group ? "1" : "0") + ", " + (closed ? "1" : "0") + ")");
}

// Checks the order of reply and event: once the write has been answered, its ChatUpdated must
// already have been posted to the bus.
TEST(ChatStateWrites, PinAndNotificationSettingReplyOnlyAfterTheirChatUpdated) {
  struct PreferenceWrite {
    const char* chat;
    std::function<void(ChatStateHarness&)> write;
    std::function<bool(const tessarin_core::models::XmppChat&)> shows;
  };
  // Each case pairs a write with the one property of the published chat that must show it, so an
  // update carrying the old value fails too.
  const std::vector<PreferenceWrite> cases = {
      {"pinned@x",
       [](ChatStateHarness& h) {
         (void)h.send(messages::SetPinned{"pinned@x", true});
       },
       [](const auto& chat) { return chat.pinned; }},
      {"never@x",
       [](ChatStateHarness& h) {
         (void)h.send(messages::SetNotificationSetting{"never@x", NotificationSetting::Never});
       },
       [](const auto& chat) { return chat.notification_setting == NotificationSetting::Never; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    seed_chat("writes@x", c.chat, false, false);
    ChatStateHarness harness("writes@x");
    // The actor gets the bus to publish on but is not subscribed, so the marker event does not
    // reach it as input.
    harness.connect(false);
    c.write(harness);
    // The marker goes to the bus after the reply: what the actor posted before it is recorded
    // before the marker.
    const std::size_t before = harness.settle_bus();
    auto updates = updates_of(harness, c.chat);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(c.shows(updates.front()));
    // `before` is also the marker's index in the record. With one event ahead of it, `before` is 1
    // and index 0 must be the ChatUpdated.
    EXPECT_EQ(harness.events().names().at(before - 1), "ChatUpdated");
  }
}

// No row is seeded for new@x, so the first draft has to create it, and exactly one ChatUpdated
// must tell of it.
TEST(ChatStateWrites, ADraftCreatesTheRowAndAnEmptyDraftIsStoredAsNull) {
  ChatStateHarness harness("drafts@x");
  harness.connect(false);
  (void)harness.send(messages::SetDraft{"new@x", "hello"});
  EXPECT_EQ(harness.send(messages::GetDraft{"new@x"}).value(), "hello");
  harness.settle_bus();
  ASSERT_EQ(updates_of(harness, "new@x").size(), 1u);
  EXPECT_EQ(updates_of(harness, "new@x").front().draft, "hello");

  (void)harness.send(messages::SetDraft{"new@x", ""});
  // The draft is read from the table because GetDraft gives an empty text for a null draft as well
  // as for a chat without a row, as the last two checks show.
  EXPECT_EQ(db::query_texts("SELECT draft FROM chats WHERE account = 'drafts@x' AND id = 'new@x'"),
            "NULL");
  EXPECT_EQ(harness.send(messages::GetDraft{"new@x"}).value(), "");
  EXPECT_EQ(harness.send(messages::GetDraft{"none@x"}).value(), "");
}

// Both chats start closed. Opening bob@x clears the flag and publishes one update; opening the
// room leaves the flag at 1 and publishes none. The actor notes either one as the open chat.
TEST(ChatStateWrites, OpenChatReopensAOneToOneChatButLeavesALeftRoomClosed) {
  const struct {
    const char* chat;
    bool is_group;
    const char* closed_after;
    std::size_t published;
  } cases[] = {
      {"bob@x", false, "0", 1},
      {"left@conference.x", true, "1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    seed_chat("open@x", c.chat, c.is_group, true);
    ChatStateHarness harness("open@x");
    harness.connect(false);
    (void)harness.send(messages::OpenChat{c.chat});
    harness.settle_bus();
    EXPECT_EQ(db::query_texts(std::string("SELECT closed FROM chats WHERE account = 'open@x' AND "
                                          "id = '") +
                              c.chat + "'"),
              c.closed_after);
    EXPECT_EQ(updates_of(harness, c.chat).size(), c.published);
    EXPECT_EQ(harness.on_actor([](ChatStateActor& a) { return a.open_chat; }),
              std::optional<std::string>(c.chat));
    (void)harness.send(messages::CloseChat{"other@x"});
    // Closing a chat other than the open one must leave `open_chat` as it was.
    EXPECT_EQ(harness.on_actor([](ChatStateActor& a) { return a.open_chat; }),
              std::optional<std::string>(c.chat));
  }
}

// An empty account stands for nobody being signed in: writes are dropped without a row, and
// queries still answer, with empty results.
TEST(ChatStateWrites, WithoutAnAccountNothingIsWrittenAndReadsAreEmpty) {
  ChatStateHarness harness("");
  harness.connect(false);
  (void)harness.send(messages::SetPinned{"nobody@x", true});
  (void)harness.send(messages::SetDraft{"nobody@x", "text"});
  EXPECT_EQ(db::query_int("SELECT COUNT(*) FROM pinned_chats WHERE chat_id = 'nobody@x'"), 0);
  EXPECT_EQ(db::query_int("SELECT COUNT(*) FROM chats WHERE id = 'nobody@x'"), 0);
  EXPECT_EQ(harness.send(messages::GetDraft{"nobody@x"}).value(), "");
  EXPECT_TRUE(harness.send(messages::GetChatList{}).value().empty());
  // Zero means the marker is the first event recorded, so the dropped writes published nothing
  // either.
  EXPECT_EQ(harness.settle_bus(), 0u);
}

TEST(ChatStateEvents, MucLeftWithNothingChangedClosesRecountsAndWritesTheCacheButPublishesNothing) {
  const std::string account = "leaver@x";
  const std::string room = "quiet@conference.x";
  seed_chat(account, room, true, false);
  const auto cache_file = tessarin_core::paths::chat_cache_path(account);
  // A file left from earlier would satisfy the wait for its existence below, so it has to go
  // before the actor runs.
  std::filesystem::remove(cache_file);
  ChatStateHarness harness(account);
  // Subscribed this time, because MucLeft reaches the actor through the bus.
  harness.connect();
  // A join in progress that no pending room backs: the recount ends it.
  harness.on_actor([](ChatStateActor& a) { a.muc_join_in_progress = true; });
  harness.publish(events::MucLeft{.room_jid = room});
  // publish() waits for the handler but not for the tasks it started, so the outcome of the
  // recount is polled.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::MucAutojoinProgress>().empty(); }));
  EXPECT_FALSE(harness.events().of<events::MucAutojoinProgress>().front().in_progress);
  EXPECT_EQ(db::query_texts("SELECT closed FROM chats WHERE account = 'leaver@x' AND id = '" +
                            room + "'"),
            "1");
  ASSERT_TRUE(rt::test_support::eventually([&] { return std::filesystem::exists(cache_file); }));
  harness.settle_bus();
  // The room's row did change to closed, yet no ChatUpdated may appear for it; settle_bus makes
  // this absence certain for what was posted before it.
  EXPECT_TRUE(updates_of(harness, room).empty());
}

TEST(ChatStateEvents, ReloadWithoutChatsPublishesAndCachesAnEmptyList) {
  const std::string account = "empty-list@x";
  const auto cache_file = tessarin_core::paths::chat_cache_path(account);
  std::filesystem::remove(cache_file);
  ChatStateHarness harness(account);
  harness.connect(false);
  (void)harness.send(messages::ReloadChatsFromDb{});
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::ChatListReset>().empty(); }));
  EXPECT_TRUE(harness.events().of<events::ChatListReset>().front().chats.empty());
  ASSERT_TRUE(rt::test_support::eventually([&] { return std::filesystem::exists(cache_file); }));
  // The cache of an empty list is not an empty file: it holds exactly eight zero bytes.
  EXPECT_EQ(tessarin_core::test_support::read_text(cache_file), std::string(8, '\0'));
}

TEST(ChatStateSettings, TheSuppressionSwitchIsStoredAndOutlivesClearingSnapshotsAndRestarts) {
  {
    // The inner scope destroys this harness and its actor before the second one is built, so the
    // switch can only survive through the database.
    ChatStateHarness harness("switch@x");
    harness.connect(false);
    (void)harness.send(messages::SetSettingsSuppressed{true});
    // The reply may come before the value is stored, so the row is polled.
    ASSERT_TRUE(rt::test_support::eventually([] {
      return db::query_texts(
                 "SELECT value FROM app_state WHERE key = 'notifications_suppressed'") == "1";
    }));
    (void)harness.send(messages::ClearChatState{});
    EXPECT_TRUE(harness.send(messages::GetSettings{}).value().notifications_suppressed);
    (void)harness.send(messages::StartupSnapshotLoaded{.account = "switch@x"});
    EXPECT_TRUE(harness.send(messages::GetSettings{}).value().notifications_suppressed);
  }
  // A new actor, as after a restart, starts from the stored switch.
  ChatStateHarness restarted("switch@x");
  // Polled because the new actor may answer its first queries before it has read the stored
  // switch.
  EXPECT_TRUE(rt::test_support::eventually(
      [&] { return restarted.send(messages::GetSettings{}).value().notifications_suppressed; }));
  (void)restarted.send(messages::SetSettingsSuppressed{false});
  // The row is looked up by key alone, with no account, so a 1 left here would be found by a later
  // harness in the same process.
  ASSERT_TRUE(rt::test_support::eventually([] {
    return db::query_texts("SELECT value FROM app_state WHERE key = 'notifications_suppressed'") ==
           "0";
  }));
}

}  // namespace state_test
}  // namespace
