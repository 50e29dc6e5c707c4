/*
 * Runs whole housekeeping passes against the test database and checks the rows that are left, the
 * events published and the traffic counted. A fixture starts the event bus, an event recorder and
 * the traffic actor on one loop, and each test writes rows with plain SQL, runs a pass to its end
 * and queries the tables again. Rows of a second account show in some tests that a pass keeps to
 * its own. Event delivery and traffic counting happen in actors, so the tests wait or flush before
 * they look at those results.
 */
#include "tessarin_session/actor/housekeeping.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "base/log_capture.hpp"
#include "tessarin_core/models/json.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/data_usage/actor.hpp"

namespace tessarin_session::actor::housekeeping {
namespace {
namespace housekeeping_test {

using namespace std::chrono_literals;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;
using test_support::exec;
using test_support::query_int;

// The account each pass is run for; rows under other@x serve as the control.
constexpr std::string_view kOwn = "keeper@example.org";
// Has to equal the retention used by the pass, since the tests place their rows just around that
// limit.
constexpr std::int64_t kWeek = 604800;

// Builds the JSON that a waiting attachment row carries. The id is also put into the text, so that
// messages differ, and the chat string has to be a valid chat id or value() fails.
std::string message_json(const std::string& chat, const std::string& id) {
  XmppMessage m{.id = id, .chat_id = ChatId::from_str(chat).value()};
  m.text = "late " + id;
  m.timestamp_unix = 1000;
  m.msg_type = tessarin_core::enums::MessageType::Text;
  return tessarin_core::models::to_json(m);
}

// SQL text literal.
std::string lit(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    // A quote inside the text is doubled, so it's becomes 'it''s' and the JSON or XML stays one
    // literal.
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// Holds the actors a pass talks to. The recorder is subscribed before a test body starts, so no
// event of a pass is missed.
class HousekeepingTest : public ::testing::Test {
 protected:
  HousekeepingTest() {
    // Traffic is counted only with the user's consent.
    tessarin_core::settings::set_privacy_policy_agreed(true);
    tessarin_core::settings::set_analytics_collection_enabled(true);
    auto subscribing = bus_.send(tessarin_proto::events::SubscribeEvents<EventRecorder>{recorder_});
    (void)rt::test_support::block_on(loop_.executor(), std::move(subscribing));
  }

  // Blocks until the pass has ended, so its database work can be checked right after. Without data
  // usage the pass gets an empty recipient and counts nothing.
  void run(bool with_data_usage) {
    std::optional<rt::Recipient<data_usage::RecordStanza>> recorder;
    if (with_data_usage) recorder = data_usage_.recipient<data_usage::RecordStanza>();
    rt::test_support::block_on(loop_.executor(),
                               run_pass(std::string(kOwn), std::move(recorder), bus_));
  }

  // The traffic counted for the account so far, by direction.
  std::int64_t counted(std::string_view direction) {
    (void)rt::test_support::block_on(loop_.executor(),
                                     data_usage_.send(data_usage::FlushDataUsage{}));
    // The flush above brings counts still held by the actor into the table first. With no matching
    // rows the sum is NULL, which coalesce turns into 0.
    return query_int(fmt::format(
        "SELECT coalesce(sum(events), 0) FROM data_usage_hourly WHERE account = '{}' AND "
        "direction = '{}' AND transport = 'xmpp'",
        kOwn, direction));
  }

  std::int64_t count(const std::string& table) {
    return query_int(fmt::format("SELECT count(*) FROM {} WHERE account = '{}'", table, kOwn));
  }

  // Declared first because the actors below start on its executor; members are destroyed in
  // reverse order, so the loop also goes last.
  rt::Arbiter loop_{"xmpp-system"};
  // Shared with the recorder, which fills it while the tests read it, and therefore declared
  // before the recorder.
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  rt::Addr<tessarin_proto::events::EventBus> bus_ =
      rt::start<tessarin_proto::events::EventBus>(loop_.executor());
  rt::Addr<EventRecorder> recorder_ = rt::start<EventRecorder>(loop_.executor(), events_);
  rt::Addr<data_usage::DataUsageActor> data_usage_ =
      rt::start<data_usage::DataUsageActor>(loop_.executor());
};

TEST_F(HousekeepingTest, PendingItemsWaitAWeekToTheSecond) {
  (void)test_support::database();
  // The pass reads the clock itself: a round whose pass ran in a later second than the rows
  // were written for shows nothing, and is run again.
  for (int attempt = 0;; ++attempt) {
    // Five rounds at most, so a slow machine makes the test fail instead of loop forever.
    ASSERT_LT(attempt, 5);
    // Clears the tables for all accounts, since a repeated round inserts the same rows again, the
    // other account's included.
    exec(
        "DELETE FROM pending_read_markers; DELETE FROM pending_retractions;"
        " DELETE FROM pending_corrections");
    const std::int64_t now = tessarin_core::time::now_unix();
    // The rows lie one second to each side of the limit: an age of 604799 seconds must stay, an
    // age of 604801 must go.
    const std::string young = std::to_string(now - kWeek + 1);
    const std::string old = std::to_string(now - kWeek - 1);
    exec(fmt::format(
        "INSERT INTO pending_read_markers (account, chat_id, marker_id, receipt, created_ts) "
        "VALUES ('{0}', 'a@x', 'young', 'Read', {1}), ('{0}', 'a@x', 'old', 'Read', {2});"
        "INSERT INTO pending_retractions (account, chat_id, target_id, created_ts) VALUES"
        " ('{0}', 'a@x', 'young', {1}), ('{0}', 'a@x', 'old', {2});"
        "INSERT INTO pending_corrections (account, chat_id, target_id, created_ts) VALUES"
        " ('{0}', 'a@x', 'young', {1}), ('{0}', 'a@x', 'old', {2});"
        // Another account's rows are not this session's.
        "INSERT INTO pending_read_markers (account, chat_id, marker_id, receipt, created_ts) "
        "VALUES ('other@x', 'a@x', 'old', 'Read', {2})",
        kOwn, young, old));
    run(false);
    // If the clock has moved on, the young row may have reached the limit as well, so nothing is
    // concluded from this round.
    if (tessarin_core::time::now_unix() != now) continue;
    for (const char* table :
         {"pending_read_markers", "pending_retractions", "pending_corrections"}) {
      // The row that stays is recognised by its creation time, which differs between young and old
      // by two seconds.
      EXPECT_EQ(query_int(fmt::format(
                    "SELECT group_concat(created_ts) FROM {} WHERE account = '{}'", table, kOwn)),
                std::stoll(young))
          << table;
    }
    EXPECT_EQ(query_int("SELECT count(*) FROM pending_read_markers WHERE account = 'other@x'"), 1);
    break;
  }
}

// Three waiting attachments take three ways: fresh is stored and announced, twice is already
// stored and stays silent, and broken cannot be read and is dropped with a log line.
TEST_F(HousekeepingTest, AnExpiredAttachmentBecomesAMessageOfItsOwn) {
  base::log::ScopedLogCapture logs;
  const std::int64_t old = tessarin_core::time::now_unix() - kWeek - 1;
  // The doubled brace is an escape of the formatter, so the third row holds a single brace, which
  // is not valid JSON.
  exec(fmt::format(
      "INSERT INTO pending_message_attachments (account, chat_id, target_id, message_id,"
      " message_json, created_ts) VALUES ('{0}', 'bob@x', 't', 'fresh', {1}, {3}),"
      " ('{0}', 'bob@x', 't', 'twice', {2}, {3}), ('{0}', 'bob@x', 't', 'broken', '{{', {3})",
      kOwn, lit(message_json("bob@x", "fresh")), lit(message_json("bob@x", "twice")), old));
  // The second one's message is stored already.
  exec(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, msg_type, body, ts)"
      " VALUES ('{}', 'twice', 'bob@x', 0, 'Received', 'Text', 'x', 1)",
      kOwn));
  run(false);

  // All three rows are gone, the unreadable one too, so it cannot come up again on each pass.
  EXPECT_EQ(count("pending_message_attachments"), 0);
  EXPECT_EQ(query_int(fmt::format(
                "SELECT count(*) FROM messages WHERE account = '{}' AND uid = 'fresh'", kOwn)),
            1);
  // The chat did not exist before; recording the message's chat row has created it.
  EXPECT_EQ(query_int(fmt::format(
                "SELECT count(*) FROM chats WHERE account = '{}' AND id = 'bob@x'", kOwn)),
            1);
  // The bus delivers on its own time, so the test waits for the first event before it counts them.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !events_->of<tessarin_proto::events::MessageReceived>().empty(); }));
  const auto received = events_->of<tessarin_proto::events::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].message.id, "fresh");
  EXPECT_TRUE(logs.contains("pending attachment broken in bob@x is unreadable, dropping: "));
}

// Both staged events have to arrive with their own time and name, and a missing reason must stay
// NULL and not turn into an empty text. The other account's event remains staged.
TEST_F(HousekeepingTest, StagedPushEventsBecomeReconnectDiagnostics) {
  exec(
      fmt::format("INSERT INTO push_diag_events (account, occurred_at, event, reason) VALUES"
                  " ('{0}', 111, 'socket_lost', 'timeout'), ('{0}', 222, 'resumed', NULL),"
                  " ('other@x', 333, 'socket_lost', NULL)",
                  kOwn));
  run(false);
  EXPECT_EQ(count("push_diag_events"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM push_diag_events WHERE account = 'other@x'"), 1);
  EXPECT_EQ(query_int(fmt::format(
                "SELECT count(*) FROM diagnostic_events WHERE account = '{}' AND category ="
                " 'reconnect' AND ((occurred_at = 111 AND event = 'socket_lost' AND reason ="
                " 'timeout') OR (occurred_at = 222 AND event = 'resumed' AND reason IS NULL))",
                kOwn)),
            2);
}

TEST_F(HousekeepingTest, TheHelpersProcessedStanzasAreCountedThenRemoved) {
  const std::int64_t now = tessarin_core::time::now_unix();
  const std::string chat =
      "<message xmlns='jabber:client' to='a@x' type='chat'><body>hi</body></message>";
  struct RawCase {
    const char* uid;
    const char* writer;
    const char* direction;
    std::int64_t processed_at;
  };
  // Each row differs in what decides its fate: the writer decides whether it is counted, the
  // processing time whether it is taken at all.
  const RawCase rows[] = {
      {"mine", "session", "incoming", now - 60},
      {"pushed-out", "push", "outgoing", now - 60},
      {"pushed-in", "push-account-recovery", "incoming", now - 60},
      // Processed too recently: kept for the next pass.
      {"recent", "push", "incoming", now},
  };
  for (const auto& row : rows) {
    exec(fmt::format(
        "INSERT INTO push_raw_stanzas (account, uid, chat_id, stanza_xml, direction, writer,"
        " created_at, is_processed, processed_at) VALUES ('{}', '{}', 'a@x', {}, '{}', '{}', {},"
        " 1, {})",
        kOwn, row.uid, lit(chat), row.direction, row.writer, now - 20, row.processed_at));
  }
  run(true);
  // Three of the four rows are removed, including the session's own, which is deleted but not
  // counted.
  EXPECT_EQ(count("push_raw_stanzas"), 1);
  EXPECT_EQ(
      query_int(fmt::format(
          "SELECT count(*) FROM push_raw_stanzas WHERE account = '{}' AND uid = 'recent'", kOwn)),
      1);
  EXPECT_EQ(counted("outgoing"), 1);
  // Only pushed-in counts here. If the session's row were counted too, this would be 2.
  EXPECT_EQ(counted("incoming"), 1);

  // Without traffic accounting they go all the same.
  exec(fmt::format("UPDATE push_raw_stanzas SET processed_at = {} WHERE account = '{}'", now - 60,
                   kOwn));
  run(false);
  EXPECT_EQ(count("push_raw_stanzas"), 0);
  // The recent row was old enough this time and was deleted, but with no recipient the count stays
  // at 1.
  EXPECT_EQ(counted("incoming"), 1);
}

}  // namespace housekeeping_test
}  // namespace
}  // namespace tessarin_session::actor::housekeeping
