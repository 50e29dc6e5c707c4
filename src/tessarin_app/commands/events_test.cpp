/*
 * Drives the command actor by publishing bus events and then reads its fields back on the actor,
 * so the checks cover the whole path from bus to state. The actor tests subscribe the harness
 * before they publish. They follow the account and per-session state through connect and
 * disconnect, the settling answer through sync events, and the start signal given once the profile
 * is ready. The reader of the push file is also tested alone, on a temporary directory.
 */
#include "tessarin_app/commands/events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "rt/mpsc.hpp"
#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"

namespace {
namespace events_test {

using tessarin_app::commands::CommandActor;
using tessarin_app::commands::take_push_received;
using tessarin_app::commands::test_support::CommandHarness;
namespace events = tessarin_proto::events;
using Jids = std::map<std::string, std::int64_t>;

// An output stream does not create directories, so the parents come first. The stream is a
// temporary, closed at the end of its statement, so the text is on disk before the reader opens
// the file.
void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(PushReceivedFile, ReadsJidsToNumbersAndDeletesTheFile) {
  struct Row {
    std::string text;
    Jids expected;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a reader going through floating
  // point would return ...992 and fail the first row. The text value "1" is not converted to a
  // number.
  const Row rows[] = {
      {R"({"a@x": 1, "room@conf.x": 9007199254740993})",
       {{"a@x", 1}, {"room@conf.x", 9007199254740993}}},
      {"{}", {}},
      {R"({"a@x": "1"})", {}},
      {R"(["a@x"])", {}},
      {"not json", {}},
  };
  tessarin_core::test_support::TempDir dir;
  const auto file = dir / "push-received.json";
  for (const auto& row : rows) {
    write_text(file, row.text);
    EXPECT_EQ(take_push_received(file), row.expected) << row.text;
    EXPECT_FALSE(std::filesystem::exists(file)) << row.text;
  }
  // The last round deleted the file, so this call covers a missing one.
  EXPECT_EQ(take_push_received(file), Jids{});
}

TEST(CommandEvents, ConnectSetsTheBareAccountAndLoadsPushChatsDisconnectResets) {
  CommandHarness harness;
  harness.subscribe();
  write_text(tessarin_core::paths::push_received_path(), R"({"bob@x": 5})");
  // Fill the per-session state by hand, or the emptiness checks after the disconnect would pass
  // without any reset.
  harness.on_actor([](CommandActor& a) {
    a.paging["bob@x"].archive_cursor = "cursor";
    a.syncing_rooms.insert("room@conf.x");
    a.muc_join_sync_open = true;
  });
  harness.publish(events::ConnectionChanged{.connected = true, .jid = "alice@x/phone"});
  // The file's chats may reach the actor after the connect event has been handled, so poll for
  // them.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return harness.on_actor([](CommandActor& a) { return !a.push_received_jids.empty(); });
  }));
  harness.on_actor([](CommandActor& a) {
    EXPECT_EQ(a.account, "alice@x");
    EXPECT_TRUE(a.account_from_session);
    EXPECT_EQ(a.push_received_jids, (Jids{{"bob@x", 5}}));
  });
  EXPECT_FALSE(std::filesystem::exists(tessarin_core::paths::push_received_path()));

  // Raises the ready flag first, so that finding it false below proves the disconnect cleared it.
  // With both sync states cleared too, the unready profile is what keeps the actor settling.
  harness.publish(events::ProfileReady{});
  harness.publish(events::ConnectionChanged{.connected = false});
  harness.on_actor([](CommandActor& a) {
    EXPECT_FALSE(a.account_from_session);
    EXPECT_TRUE(a.push_received_jids.empty());
    EXPECT_TRUE(a.paging.empty());
    EXPECT_TRUE(a.syncing_rooms.empty());
    EXPECT_FALSE(a.profile_ready);
    EXPECT_FALSE(a.muc_join_sync_open);
    EXPECT_TRUE(a.settling());
  });

  harness.publish(events::ConnectionChanged{.connected = true, .jid = "carol@y"});
  EXPECT_EQ(harness.on_actor([](CommandActor& a) { return a.account; }), "carol@y");
}

TEST(CommandEvents, SettleFlagsFollowTheSyncEvents) {
  CommandHarness harness;
  harness.subscribe();
  // An unready profile counts as settling by itself and would hide the effect of the sync flags.
  harness.publish(events::ProfileReady{});
  EXPECT_FALSE(harness.on_actor([](CommandActor& a) { return a.settling(); }));
  // Each type starts and finishes alone, so one that is not tracked fails in its own round.
  for (auto type :
       {events::SyncType::MamCatchup, events::SyncType::MucJoin, events::SyncType::MucSelfPing}) {
    harness.publish(events::SyncStarted{.sync_type = type});
    EXPECT_TRUE(harness.on_actor([](CommandActor& a) { return a.settling(); }));
    harness.publish(events::SyncFinished{.sync_type = type});
    EXPECT_FALSE(harness.on_actor([](CommandActor& a) { return a.settling(); }));
  }
  // The avatar sync is started and never finished: the final false shows that it does not count,
  // and that the true before it came from the syncing room.
  harness.publish(events::SyncStarted{.sync_type = events::SyncType::RoomAvatars});
  harness.publish(events::MucSyncStateChanged{.chat_id = "room@conf.x", .syncing = true});
  EXPECT_TRUE(harness.on_actor([](CommandActor& a) { return a.settling(); }));
  harness.publish(events::MucSyncStateChanged{.chat_id = "room@conf.x", .syncing = false});
  EXPECT_FALSE(harness.on_actor([](CommandActor& a) { return a.settling(); }));
}

TEST(CommandEvents, ProfileReadyReleasesTheAvatarCentringWorker) {
  // This binary's own queue stands in for the worker's.
  auto [jobs, waiting] = rt::mpsc::unbounded_channel<
      tessarin_data::db::avatar_normalization::AvatarNormalizationJob>();
  auto start = tessarin_data::db::avatar_normalization::set_queue_sender(std::move(jobs));
  ASSERT_TRUE(start);
  // No signal may be waiting yet, so the one seen at the end must come from the event.
  EXPECT_FALSE(start->try_notified());
  CommandHarness harness;
  harness.subscribe();
  harness.publish(events::ProfileReady{});
  EXPECT_TRUE(start->try_notified());
}

}  // namespace events_test
}  // namespace
