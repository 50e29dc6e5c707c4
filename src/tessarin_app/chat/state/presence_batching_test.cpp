/*
 * Checks presence from three sides: how resources are reduced to one display, how the actor and
 * the writer handle bursts, and when stored presence is adopted. The display cases call the pure
 * function; the others run an actor in a harness or a writer on its own executor. Those work in
 * the background, so the tests wait for a visible effect in the database or among the published
 * events before they count anything.
 */
#include "tessarin_app/chat/state/presence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/chat/state/helpers.hpp"
#include "tessarin_app/chat/state/test_support.hpp"

namespace {
namespace presence_batching_test {

namespace events = tessarin_proto::events;
namespace helpers = tessarin_app::chat::state::helpers;
namespace messages = tessarin_app::chat::state::messages;
namespace db = tessarin_session::actor::test_support;
using helpers::PresenceDisplay;
using helpers::ResourcePresence;
using tessarin_app::chat::state::ChatStateActor;
using tessarin_app::chat::state::test_support::ChatStateHarness;
using tessarin_core::enums::PresenceStatus;
using namespace std::chrono_literals;

// The idle time is not named and so stays absent; the display does not depend on it.
ResourcePresence resource_in(std::string status, std::int8_t priority,
                             std::optional<std::string> client = std::nullopt) {
  return ResourcePresence{.status = std::move(status),
                          .client_name = std::move(client),
                          .status_text = std::nullopt,
                          .priority = priority};
}

// Each case isolates one rule. The five client names are given out of order to show the sorting:
// three are named and 5 - 3 = 2 resources remain. With one name twice, the rest counts resources,
// hence "+1 more". In the case of equal priorities the best resource comes first in the map, so a
// rule that just took the last one would fail.
TEST(PresenceDisplay, ShowsTheBestResourceAndAtMostThreeClientNames) {
  const struct {
    const char* name;
    helpers::ResourceMap resources;
    PresenceDisplay shown;
  } cases[] = {
      {"no resource", {}, {PresenceStatus::Offline, "", ""}},
      {"priority beats status",
       {{"a", resource_in("away", 5)}, {"b", resource_in("available", 0)}},
       {PresenceStatus::Away, "", ""}},
      {"at equal priority dnd beats xa and available beats both",
       {{"a", resource_in("available", 1)},
        {"b", resource_in("dnd", 1)},
        {"c", resource_in("xa", 1)}},
       {PresenceStatus::Online, "", ""}},
      {"chat shows away", {{"a", resource_in("chat", 0)}}, {PresenceStatus::Away, "", ""}},
      {"five client names",
       {{"1", resource_in("available", 0, "Echo")},
        {"2", resource_in("available", 0, "Alpha")},
        {"3", resource_in("available", 0, "Delta")},
        {"4", resource_in("available", 0, "Charlie")},
        {"5", resource_in("available", 0, "Bravo")}},
       {PresenceStatus::Online, "Alpha, Bravo, Charlie +2 more", ""}},
      {"one name twice",
       {{"1", resource_in("xa", 0, "Same")}, {"2", resource_in("xa", 0, "Same")}},
       {PresenceStatus::Xa, "Same +1 more", ""}},
      {"no client names",
       {{"1", resource_in("dnd", 0)}, {"2", resource_in("dnd", 0)}, {"3", resource_in("dnd", 0)}},
       {PresenceStatus::Dnd, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helpers::presence_display(c.resources), c.shown);
  }
}

// Ten contacts with two resources each give 20 updates and 20 stored rows, but only ten marked
// JIDs, and so one batch of ten. The paused clock keeps the window open until the test moves the
// time.
TEST(PresenceBatching, TwentyUpdatesForTenContactsInOneWindowGiveOneBatchOfTen) {
  rt::test_support::PausedClock clock;
  const std::string account = "batch@x";
  std::vector<std::string> contacts;
  for (int i = 0; i < 10; ++i) {
    contacts.push_back("c" + std::to_string(i) + "@x");
    // The chats exist before the actor starts; they are the ones whose reloads are counted below.
    db::exec("INSERT INTO chats (id, account) VALUES ('" + contacts.back() + "', '" + account +
             "')");
  }
  ChatStateHarness harness(account);
  harness.connect();
  // Taken before the first update, so that the end of the window is exactly 500 ms later on the
  // paused clock.
  const rt::Instant start = clock.now();
  for (const std::string& contact : contacts) {
    for (const char* resource : {"phone", "desk"}) {
      harness.publish(events::PresenceUpdated{
          {.jid = contact, .resource = resource, .status = "available", .priority = 1}});
    }
  }
  // Waits until the actor has set its timer. Advancing the clock earlier could let the timer start
  // from the later time and not fire.
  ASSERT_TRUE(clock.wait_for_deadline(start + 500ms));
  // Every change is stored at once, before the window ends.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return db::query_int("SELECT COUNT(*) FROM contact_presence WHERE account = 'batch@x'") == 20;
  }));
  // The rows are already stored at this point, so an empty list shows that the writes do not wait
  // for the window while the batch does.
  EXPECT_TRUE(harness.events().of<events::ContactPresenceBatch>().empty());
  clock.advance(500ms);
  // The flush publishes the batch before it reloads the chats, so once ten reloads are seen the
  // batch must be out as well.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    std::size_t reloaded = 0;
    for (const auto& updated : harness.events().of<events::ChatUpdated>()) {
      // The contacts are named c0@x to c9@x, so the prefix leaves out updates for other chats.
      if (updated.chat.id.str().starts_with("c")) ++reloaded;
    }
    return reloaded == 10;
  }));
  const auto batches = harness.events().of<events::ContactPresenceBatch>();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches.front().updates.size(), 10u);
  for (const auto& update : batches.front().updates) {
    EXPECT_EQ(update.status, PresenceStatus::Online) << update.jid;
  }
}

// Queues 2 * 100 + 1 = 201 changes, more than three full turns of 64. Two kinds are interleaved:
// distinct resources, which must all survive, and one resource rewritten again and again, whose
// end state depends on the order.
TEST(PresenceWriter, StoresABurstLongerThanOneTurnInOrder) {
  rt::Arbiter writer_loop("presence-writer-test");
  tessarin_app::chat::state::presence::PresenceWriter writer;
  // All queued before the first turn starts, so the burst is stored over several turns.
  auto queueing = [&]() -> rt::Task<void> {
    for (int i = 0; i < 100; ++i) {
      writer.spawn_presence_write(
          writer_loop.executor(), "writer@x",
          {.jid = "steady@x", .resource = "r" + std::to_string(i), .status = "available"});
      writer.spawn_presence_write(writer_loop.executor(), "writer@x",
                                  {.jid = "burst@x",
                                   .resource = "r",
                                   .status = "available",
                                   .status_text = "text " + std::to_string(i)});
    }
    // Removes the resource that was written a hundred times. If any of those writes were stored
    // after this one, its row would be back and the last count would not be 0.
    writer.spawn_presence_write(writer_loop.executor(), "writer@x",
                                {.jid = "burst@x", .resource = "r", .status = "unavailable"});
    co_return;
  };
  // Queues on the writer's own executor, because the queue has no lock and belongs to one thread.
  rt::test_support::block_on(writer_loop.executor(), queueing());
  // The last change is stored last: its last-seen record proves that the burst is done.
  ASSERT_TRUE(rt::test_support::eventually([] {
    return db::query_int(
               "SELECT COUNT(*) FROM contact_last_seen WHERE account = 'writer@x' AND "
               "jid = 'burst@x'") == 1;
  }));
  // One row for each of r0 to r99, which shows that no change was lost where one turn ends and the
  // next begins.
  EXPECT_EQ(db::query_int("SELECT COUNT(*) FROM contact_presence WHERE account = 'writer@x' AND "
                          "jid = 'steady@x'"),
            100);
  EXPECT_EQ(db::query_int("SELECT COUNT(*) FROM contact_presence WHERE account = 'writer@x' AND "
                          "jid = 'burst@x'"),
            0);
}

// The same stored presence is offered in each case, and only the account it is for and the
// presence of live data differ. It must be adopted just when the account matches and nothing live
// is known.
TEST(PresenceRestore, IsDroppedAfterALiveUpdateOrForAnotherAccount) {
  helpers::PresenceMap stored = {{"old@x", {{"r", resource_in("away", 0)}}}};
  const struct {
    const char* name;
    const char* restored_for;
    bool live_first;
    bool adopted;
  } cases[] = {
      {"the current account with nothing live", "restore@x", false, true},
      {"another account", "other@x", false, false},
      {"after a live update", "restore@x", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so that presence adopted in one cannot make the map non-empty
    // in the next.
    ChatStateHarness harness("restore@x");
    harness.connect();
    if (c.live_first) {
      // Fills the map before the restore message is sent, which is what makes the handler turn the
      // stored presence down.
      harness.publish(
          events::PresenceUpdated{{.jid = "live@x", .resource = "r", .status = "available"}});
    }
    (void)harness.send(messages::RestorePresence{.presence = stored, .account = c.restored_for});
    // Looks into the map on the actor itself, since the test runs outside it.
    const bool has_old =
        harness.on_actor([](ChatStateActor& a) { return a.presence_by_jid.contains("old@x"); });
    EXPECT_EQ(has_old, c.adopted);
    // Published events are given time to arrive first; otherwise a count of 0 would prove nothing.
    harness.settle_bus();
    const auto batches = harness.events().of<events::ContactPresenceBatch>();
    // Adoption publishes one batch right away. The live update adds none here, as its own batch is
    // still waiting for the window to end.
    EXPECT_EQ(batches.size(), c.adopted ? 1u : 0u);
  }
}

}  // namespace presence_batching_test
}  // namespace
