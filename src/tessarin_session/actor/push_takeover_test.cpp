#include "tessarin_session/actor/push_takeover.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_data/db/push_raw.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace tessarin_session::actor {
namespace {

using base::log::Level;
using rt::test_support::Journal;
using namespace tessarin_proto::events;
using test_support::database;
using test_support::exec;
using test_support::query_int;
namespace push_raw = tessarin_data::db::push_raw;

constexpr std::string_view kLogTarget = "tessarin_session::actor";

// COUNT(*) yields exactly one row, even when nothing matches, so the single step always has a
// column to read.
std::int64_t processed_rows(SQLite::Database& db, const std::string& account) {
  SQLite::Statement query(db,
                          "SELECT COUNT(*) FROM push_raw_stanzas WHERE account = ? AND "
                          "is_processed = 1");
  query.bind(1, account);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

// Stands in for the session: notes each injected stanza with the number of the account's rows
// already marked processed while it is being handled; goes away on the `stop_at`-th.
class StandInSession : public rt::Actor<StandInSession> {
 public:
  // Stanzas are counted from 1, so a `stop_at` of 0 is never reached and the session handles
  // everything.
  StandInSession(std::shared_ptr<Journal> journal, std::string account, std::size_t stop_at)
      : journal_(std::move(journal)), account_(std::move(account)), stop_at_(stop_at) {}

  rt::Task<void> handle(messages::InjectStashedStanza m, Context& ctx) {
    // The stanza that stops the session is not noted: with stop_at 3 the journal ends up with two
    // entries.
    if (++handled_ == stop_at_) {
      ctx.stop();
      co_return;
    }
    // Counted before the handler returns, while the takeover still waits for this stanza's reply.
    // The number therefore shows which batches were marked before this stanza was handed over.
    auto pool = co_await tessarin_data::db::open();
    const std::string& account = account_;
    auto marked = co_await pool->run([&](SQLite::Database& db) -> base::Result<std::int64_t> {
      return processed_rows(db, account);
    });
    // A failed count is written as -1, which no expected entry contains, so it fails the
    // comparison instead of passing for "none marked".
    journal_->add(fmt::format("{} marked={}", m.stanza_xml, marked.value_or(-1)));
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string account_;
  std::size_t stop_at_;
  std::size_t handled_ = 0;
};

// Notes the events that the takeovers publish.
class EventRecorder : public rt::Actor<EventRecorder> {
 public:
  explicit EventRecorder(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // SyncStarted serves as the end marker of events() because neither takeover publishes it. Events
  // of other kinds are ignored.
  void handle(EventReceived m, Context&) {
    if (auto* finished = std::get_if<SyncFinished>(&m.event->payload)) {
      journal_->add(
          fmt::format("finished:{}", tessarin_core::enums::variant_name(finished->sync_type)));
    } else if (auto* room = std::get_if<MucSyncStateChanged>(&m.event->payload)) {
      journal_->add(fmt::format("syncing:{}:{}", room->chat_id, room->syncing));
    } else if (std::holds_alternative<SyncStarted>(m.event->payload)) {
      journal_->add("end");
    }
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Holds the actors and journals that the tests of both takeovers share. The constructor waits
// until the bus has answered the subscription, so the recorder is in place before a test publishes
// anything.
class PushTakeoverTest : public ::testing::Test {
 protected:
  PushTakeoverTest() {
    database();
    auto recorder = rt::start<EventRecorder>(system_.executor(), events_);
    EXPECT_TRUE(block(bus_.send(SubscribeEvents<EventRecorder>{recorder})).has_value());
  }

  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(system_.executor(), std::move(task));
  }

  // Stores `count` rows with uids u000, u001 and so on, and matching stanza ids m000, m001, padded
  // to three digits. A failed ASSERT here leaves only this helper, not the test that called it.
  void stash(const std::string& account, int count) {
    std::vector<push_raw::PendingInsert> rows;
    for (int i = 0; i < count; ++i) {
      rows.push_back({.uid = fmt::format("u{:03}", i),
                      .stanza_xml = fmt::format("<message xmlns='jabber:client' id='m{:03}'/>", i),
                      .direction = "incoming"});
    }
    ASSERT_EQ(block(push_raw::store_pending_batch(database(), account, std::move(rows))).value(),
              count);
  }

  std::int64_t pending(const std::string& account) {
    return block(push_raw::count_pending(database(), account)).value();
  }

  // Starts a fresh session for each call and returns only when the takeover has ended, so
  // `injected_` can be read straight away, without polling.
  void take_over_raw(const std::string& account, std::size_t stop_at = 0) {
    auto session = rt::start<StandInSession>(system_.executor(), injected_, account, stop_at);
    block(run_push_raw_takeover(account, session.recipient<messages::InjectStashedStanza>(), bus_));
  }

  // The events published so far, once they have all reached the recorder: an event published
  // after them marks the end of the list.
  std::vector<std::string> events() {
    // The journal is never cleared, so each call returns everything since the start of the test,
    // and the second call has to wait for the second marker. Waiting for just one would succeed at
    // once on the old marker and could miss events still on their way.
    bus_.do_send(PublishEvent::from(AppEvent{SyncStarted{}}));
    const auto ends = ++ends_published_;
    EXPECT_TRUE(rt::test_support::eventually(
        [&] { return std::ranges::count(events_->entries(), "end") == ends; }));
    auto all = events_->entries();
    std::erase(all, "end");
    return all;
  }

  // Members are destroyed in reverse order: the log capture is declared first so that it outlives
  // the actors, and the arbiter comes before the bus, which is started on its executor.
  base::log::ScopedLogCapture log_;
  rt::Arbiter system_{"xmpp-system"};
  rt::Addr<EventBus> bus_ = rt::start<EventBus>(system_.executor());
  std::shared_ptr<Journal> injected_ = std::make_shared<Journal>();
  std::shared_ptr<Journal> events_ = std::make_shared<Journal>();
  std::ptrdiff_t ends_published_ = 0;
};

// The 120 rows make batches of 50, 50 and 20, and a fourth, empty load ends the loop.
TEST_F(PushTakeoverTest, BatchesOfFiftyAreMarkedOnceTheirLastStanzaWasHandled) {
  const std::string account = "batches@x";
  stash(account, 120);
  take_over_raw(account);

  auto injected = injected_->entries();
  ASSERT_EQ(injected.size(), 120u);
  // The integer division rounds down to the start of the batch: stanza 49 sees 0 rows marked,
  // stanza 50 sees 50, and stanza 119 sees 100. Marking row by row, or before the batch's last
  // stanza was handled, would break these numbers.
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(injected[i], fmt::format("<message xmlns='jabber:client' id='m{:03}'/> marked={}", i,
                                       i / 50 * 50));
  }
  EXPECT_EQ(pending(account), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM push_raw_stanzas WHERE account = 'batches@x'"
                      " AND is_processed = 1 AND processed_at > 0"),
            120);
  EXPECT_TRUE(log_.contains(Level::Info, kLogTarget, "app taking over 120 pending push stanza(s)"));
  EXPECT_EQ(events(), std::vector<std::string>{"finished:PushTakeover"});
}

// The raw takeover returns early on a count of zero, before its log line, yet the finishing event
// is still published by the function around it.
TEST_F(PushTakeoverTest, NothingPendingStillFinishes) {
  take_over_raw("idle@x");
  EXPECT_TRUE(injected_->entries().empty());
  EXPECT_FALSE(log_.contains("app taking over"));
  EXPECT_EQ(events(), std::vector<std::string>{"finished:PushTakeover"});
}

// All five rows stay pending, including the two that were handled, since marking happens only
// after a whole batch. The next takeover injects those two again.
TEST_F(PushTakeoverTest, ASessionThatGoesAwayLeavesTheBatchUnprocessed) {
  const std::string account = "gone@x";
  stash(account, 5);
  take_over_raw(account, 3);
  EXPECT_EQ(injected_->entries().size(), 2u);
  EXPECT_EQ(pending(account), 5);
  EXPECT_EQ(events(), std::vector<std::string>{"finished:PushTakeover"});
}

TEST_F(PushTakeoverTest, AFailedCountStillFinishes) {
  const std::string account = "broken@x";
  stash(account, 2);
  // With the table renamed, the database still opens but the count query fails, which singles out
  // that error path.
  exec("ALTER TABLE push_raw_stanzas RENAME TO push_raw_stanzas_away");
  // The destructor puts the table back however the test body is left, so later tests find it
  // again.
  struct Restore {
    ~Restore() { exec("ALTER TABLE push_raw_stanzas_away RENAME TO push_raw_stanzas"); }
  } restore;
  take_over_raw(account);
  EXPECT_TRUE(injected_->entries().empty());
  EXPECT_TRUE(log_.contains("[WARN  tessarin_session::actor] push-raw takeover: count failed: "));
  EXPECT_EQ(events(), std::vector<std::string>{"finished:PushTakeover"});
}

class CatchupTakeoverTest : public PushTakeoverTest {
 protected:
  // Inserts the rows with plain SQL, so a room that is not a valid JID can be queued as well.
  void queue_rooms(const std::string& account, const std::vector<std::string>& rooms) {
    for (const auto& room : rooms) {
      exec(
          fmt::format("INSERT INTO push_muc_catchup_queue (account, room_jid, nick)"
                      " VALUES ('{}', '{}', 'me')",
                      account, room));
    }
  }
};

// The rooms are queued as b, a, c so that a result sorted by name would not pass for queue order.
// The invalid second row is skipped without ending the handover.
TEST_F(CatchupTakeoverTest, EveryValidRoomIsHandedToTheWorkerInQueueOrder) {
  const std::string account = "rooms@x";
  queue_rooms(account, {"b@muc.x", "not a jid@", "a@muc.x", "c@muc.x"});
  auto [work, worker] = rt::mpsc::unbounded_channel<CatchupWork>();
  block(run_push_catchup_takeover(account, bus_, std::move(work)));

  std::vector<CatchupWork> handed;
  while (auto item = worker.try_receive()) handed.push_back(std::move(*item));
  ASSERT_EQ(handed.size(), 3u);
  const char* const expected[] = {"b@muc.x", "a@muc.x", "c@muc.x"};
  for (std::size_t i = 0; i < handed.size(); ++i) {
    EXPECT_EQ(handed[i].room.str(), expected[i]);
    EXPECT_EQ(handed[i].account, account);
    ASSERT_TRUE(handed[i].guard.has_value());
    EXPECT_EQ(handed[i].guard->room().str(), expected[i]);
  }
  EXPECT_TRUE(log_.contains(Level::Info, kLogTarget, "app taking over 3 push MUC MAM catch-up(s)"));
  // The sending end was dropped at the end.
  EXPECT_TRUE(worker.is_ended());
  // The rows stay until each room was caught up.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM push_muc_catchup_queue WHERE account = 'rooms@x'"), 4);
  // No room is reported as finished yet: `handed` still owns the three guards.
  EXPECT_EQ(events(), (std::vector<std::string>{"syncing:b@muc.x:true", "syncing:a@muc.x:true",
                                                "syncing:c@muc.x:true"}));

  // When a room's catch-up ends its guard goes, and the room is no longer syncing.
  handed.erase(handed.begin() + 1);
  // Erasing index 1 moves c's work down into a's place. Only a's end may show up, so this also
  // checks that moving a guard announces nothing. The first three entries are the earlier events,
  // which events() returns again.
  EXPECT_EQ(events(), (std::vector<std::string>{"syncing:b@muc.x:true", "syncing:a@muc.x:true",
                                                "syncing:c@muc.x:true", "syncing:a@muc.x:false"}));
}

// Each rejected work is dropped within its own pass of the loop, so a's "false" comes before b's
// "true". The logged count is the size of the queue, not the number of works delivered.
TEST_F(CatchupTakeoverTest, AClosedChannelDropsTheWorkAndGoesOn) {
  const std::string account = "closed@x";
  queue_rooms(account, {"a@muc.x", "b@muc.x"});
  auto [work, worker] = rt::mpsc::unbounded_channel<CatchupWork>();
  worker.close();
  block(run_push_catchup_takeover(account, bus_, std::move(work)));
  EXPECT_TRUE(log_.contains(Level::Info, kLogTarget, "app taking over 2 push MUC MAM catch-up(s)"));
  EXPECT_EQ(events(), (std::vector<std::string>{"syncing:a@muc.x:true", "syncing:a@muc.x:false",
                                                "syncing:b@muc.x:true", "syncing:b@muc.x:false"}));
}

// An empty queue returns before the log line and before any event.
TEST_F(CatchupTakeoverTest, AnEmptyQueueHandsNothingOver) {
  auto [work, worker] = rt::mpsc::unbounded_channel<CatchupWork>();
  block(run_push_catchup_takeover("nobody@x", bus_, std::move(work)));
  EXPECT_FALSE(worker.try_receive().has_value());
  EXPECT_FALSE(log_.contains("push MUC MAM catch-up(s)"));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tessarin_session::actor
