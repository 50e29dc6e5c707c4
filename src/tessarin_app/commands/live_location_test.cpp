#include "tessarin_app/commands/live_location.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/test_support.hpp"

namespace {
namespace live_location_test {

namespace app_state = tessarin_data::db::app_state;
namespace events = tessarin_proto::events;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::LiveLocationFix;
using tessarin_app::commands::LiveLocationSession;
using tessarin_app::commands::LiveLocationSessions;
using tessarin_app::commands::stored_live_location_state;
using tessarin_app::commands::XmppLink;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_core::models::ChatId;
using tessarin_session::actor::test_support::exec;
using tessarin_session::actor::test_support::query_texts;

// Stops short of the number, so it matches the clean-up's line whatever count follows.
constexpr const char* kCleanupLine = "live location: stopped ";

// The stop elements the session was asked for, as "chat session_id group".
struct StopRecord {
  std::mutex mutex;
  std::vector<std::string> stops;
};

class StopStandIn : public rt::Actor<StopStandIn> {
 public:
  explicit StopStandIn(std::shared_ptr<StopRecord> record) : record_(std::move(record)) {}
  session_messages::SimpleResponse handle(session_messages::SendLiveLocationStop m, Context&) {
    std::lock_guard lock(record_->mutex);
    record_->stops.push_back(m.chat.str() + " " + m.session_id + (m.is_group ? " group" : ""));
    // The failure reply is deliberate input: the clean-up ignores the answer to a stop, so it must
    // still go on and empty the record.
    return session_messages::SimpleResponse::failure("not connected");
  }

 private:
  std::shared_ptr<StopRecord> record_;
};

// The command actor with a session that answers stop elements, subscribed to the bus.
struct CleanupHarness {
  CleanupHarness() {
    harness.subscribe();
    session = rt::start<StopStandIn>(session_thread.executor(), record);
    harness.post(tessarin_app::commands::messages::SetXmppActor{XmppLink::of(*session)});
  }
  std::vector<std::string> stops() {
    std::lock_guard lock(record->mutex);
    return record->stops;
  }

  CommandHarness harness;
  std::shared_ptr<StopRecord> record = std::make_shared<StopRecord>();
  rt::Arbiter session_thread{"app-test-live-stops"};
  // Declared last and so destroyed first: the address is released before the executor it runs on
  // goes away.
  std::optional<rt::Addr<StopStandIn>> session;
};

// The value is placed between single quotes as it stands, so it must not contain one; the JSON
// used here has only double quotes.
void store_live_locations(const std::string& value) {
  exec("INSERT OR REPLACE INTO app_state (key, value) VALUES ('live_locations', '" + value + "')");
}

std::string stored_live_locations() {
  return query_texts("SELECT value FROM app_state WHERE key = 'live_locations'");
}

// The clean-up lines logged since `first`.
std::vector<std::string> cleanup_lines(std::size_t first) {
  std::vector<std::string> found;
  for (const auto& line : base::log::LogCapture::instance().lines_since(first)) {
    if (line.find(kCleanupLine) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Waits for both signs because the log line is written before the row is emptied. The line alone
// would be too early for a check of the row, and an empty row alone could come from an earlier
// test.
bool cleaned_up(std::size_t first) {
  return rt::test_support::eventually([&] {
    return !cleanup_lines(first).empty() &&
           stored_live_locations() == app_state::to_json(app_state::StoredLiveLocationState{});
  });
}

// The first share has its own latitude of 1.5, yet the record's latitude is expected to be 0: the
// position comes from the fix alone, not from a share. The expiry of 9'000'000'000 is above
// 4'294'967'295, so it would not survive being cut to 32 bits.
TEST(LiveLocationRecord, EveryRunningShareIsRecordedInTheTablesOrderWithTheFix) {
  LiveLocationSessions sessions;
  sessions[*ChatId::from_str("bob@live")] =
      LiveLocationSession{.expires_ts = 100, .latitude = 1.5, .session_id = "live-1"};
  sessions[*ChatId::from_str("room@muc.live/Bob")] = LiveLocationSession{
      .expires_ts = 9'000'000'000, .session_id = "live-2", .is_group = true, .simulated = true};
  // The order of an unordered_map is unspecified but does not change while the map is left alone,
  // so this walk gives the order that the record must have.
  std::vector<std::string> order;
  for (const auto& [chat, session] : sessions) order.push_back(chat.str());

  const auto without_fix = stored_live_location_state(sessions, std::nullopt, 1234);
  ASSERT_EQ(without_fix.sessions.size(), 2u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(without_fix.sessions[i].chat_id, order[i]);
  }
  // Either share may come first, so the occupant's entry is picked by elimination.
  const auto occupant = without_fix.sessions[0].chat_id == "bob@live" ? without_fix.sessions[1]
                                                                      : without_fix.sessions[0];
  EXPECT_EQ(occupant.chat_id, "room@muc.live/Bob");
  EXPECT_TRUE(occupant.is_group);
  EXPECT_EQ(occupant.session_id, "live-2");
  EXPECT_EQ(occupant.expires_ts, 9'000'000'000);
  EXPECT_EQ(without_fix.latitude, 0.0);
  EXPECT_EQ(without_fix.longitude, 0.0);
  EXPECT_EQ(without_fix.fix_recorded_ts, 0);

  // No shares are needed for the fix to be recorded; here the 1234 does appear, as the time of the
  // fix.
  const auto with_fix =
      stored_live_location_state({}, LiveLocationFix{.latitude = 60.5, .longitude = 24.25}, 1234);
  EXPECT_EQ(app_state::to_json(with_fix),
            R"({"sessions":[],"latitude":60.5,"longitude":24.25,"fix_recorded_ts":1234})");
}

TEST(LiveLocationRecord, TheRecordIsStoredUnderItsKey) {
  LiveLocationSessions sessions;
  sessions[*ChatId::from_str("bob@live")] =
      LiveLocationSession{.expires_ts = 77, .session_id = "live-9"};
  const auto state = stored_live_location_state(sessions, std::nullopt, 5);
  // Runs the task to its end on the database's executor, so the row can be read at once without
  // polling.
  rt::test_support::block_on(tessarin_session::actor::test_support::database_loop().executor(),
                             tessarin_app::commands::store_live_location_state(state));
  EXPECT_EQ(stored_live_locations(),
            R"({"sessions":[{"chat_id":"bob@live","is_group":false,"session_id":"live-9",)"
            R"("expires_ts":77}],"latitude":0.0,"longitude":0.0,"fix_recorded_ts":0})");
}

// The second entry's chat does not parse as a JID, so one stop goes out for two entries. The log
// counts the entries in the record, hence the 2.
TEST(StaleLiveLocations, SharesOfAnEarlierRunAreStoppedAndTheRecordEmptied) {
  store_live_locations(
      R"({"sessions":[{"chat_id":"room@muc.live","is_group":true,"session_id":"live-1",)"
      R"("expires_ts":1},{"chat_id":"bad@@jid","is_group":false,"session_id":"live-2",)"
      R"("expires_ts":2}],"latitude":1.0,"longitude":2.0,"fix_recorded_ts":3})");
  CleanupHarness h;
  // Taken before the event is published, so that lines from earlier tests are left out and this
  // clean-up's line cannot be missed.
  const std::size_t first = base::log::LogCapture::instance().size();
  h.harness.publish(events::ProfileReady{});
  ASSERT_TRUE(cleaned_up(first));
  // Can be compared without further waiting: each stop is awaited before the log line that
  // cleaned_up has already seen.
  EXPECT_EQ(h.stops(), (std::vector<std::string>{"room@muc.live live-1 group"}));
  const auto lines = cleanup_lines(first);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("live location: stopped 2 session(s) left over from a previous run"),
            std::string::npos);
}

// One round stores JSON that breaks off inside its array, the other removes the row. In both the
// clean-up still runs to its end, logs a count of 0 and writes the empty record.
TEST(StaleLiveLocations, ACorruptOrMissingRecordCountsAsNoShares) {
  for (const char* stored : {"{\"sessions\": [", ""}) {
    if (*stored == '\0') {
      exec("DELETE FROM app_state WHERE key = 'live_locations'");
    } else {
      store_live_locations(stored);
    }
    CleanupHarness h;
    const std::size_t first = base::log::LogCapture::instance().size();
    h.harness.publish(events::ProfileReady{});
    ASSERT_TRUE(cleaned_up(first)) << stored;
    EXPECT_TRUE(h.stops().empty()) << stored;
    EXPECT_NE(cleanup_lines(first).at(0).find("stopped 0 session(s)"), std::string::npos);
  }
}

TEST(StaleLiveLocations, NoCleanUpStartsWhileAShareRuns) {
  store_live_locations(
      R"({"sessions":[{"chat_id":"bob@live","is_group":false,"session_id":"live-old",)"
      R"("expires_ts":1}],"latitude":0.0,"longitude":0.0,"fix_recorded_ts":0})");
  CleanupHarness h;
  // The table belongs to the actor, so the share is put in from the actor's side. The expiry lies
  // centuries ahead, so the share counts as running throughout.
  h.harness.on_actor([](CommandActor& a) {
    a.live_sessions[*ChatId::from_str("carol@live")] =
        LiveLocationSession{.expires_ts = 9'000'000'000, .session_id = "live-new"};
  });
  // Taken before the first sign-in, so a line logged by either of the two is counted.
  const std::size_t first = base::log::LogCapture::instance().size();
  h.harness.publish(events::ProfileReady{});
  // Once no share runs, the next sign-in cleans up: once, for the one stored share.
  h.harness.on_actor([](CommandActor& a) { a.live_sessions.clear(); });
  h.harness.publish(events::ProfileReady{});
  ASSERT_TRUE(cleaned_up(first));
  // A clean-up started by the first sign-in would show as a second line or a second stop.
  EXPECT_FALSE(rt::test_support::eventually(
      [&] { return cleanup_lines(first).size() > 1 || h.stops().size() > 1; },
      std::chrono::milliseconds(500)));
  // Only the stored share is stopped; live-new was in the actor's table but never in the record.
  EXPECT_EQ(h.stops(), (std::vector<std::string>{"bob@live live-old"}));
}

}  // namespace live_location_test
}  // namespace
