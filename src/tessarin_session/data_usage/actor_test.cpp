/*
 * Exercises the actor at two levels: the DataUsageRecord tests call record() directly and read
 * pending(), while the fixture tests run the actor on a worker arbiter and read the database
 * tables back. The fixture tests mostly queue records, then a flush message, and wait for its
 * answer before they look at the tables, because the answer comes after the write. The analytics
 * settings are shared state outside the actor, so the fixture's constructor sets them to allowed
 * before each test.
 */
#include "tessarin_session/data_usage/actor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/oneshot.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_session::data_usage {
namespace {

using namespace std::chrono_literals;
using tessarin_data::db::Pool;

// 2024-01-01 10:00:00 UTC.
constexpr std::int64_t kTen = 1'704'103'200;

// Category, operation and peer kind are constant, so the tests vary a key through its hour,
// direction and peer, the parts that buckets_of prints.
Classification chat(std::string peer) {
  return {"messages", "text_replies", {std::move(peer), "contact"}};
}

// The pending buckets as "start direction peer bytes/events" lines.
std::vector<std::string> buckets_of(const DataUsageActor& actor) {
  std::vector<std::string> lines;
  for (const auto& [key, counters] : actor.pending()) {
    lines.push_back(std::to_string(key.bucket_start) + " " + key.direction + " " + key.peer_id +
                    " " + std::to_string(counters.bytes) + "/" + std::to_string(counters.events));
  }
  // The map has no fixed order, so the lines are sorted to make the comparison stable. The order
  // is that of text, not numbers: "-3600" comes first because '-' sorts before the digits.
  std::ranges::sort(lines);
  return lines;
}

TEST(DataUsageRecord, AddsRecordsOfOneHourAndKeyIntoOneBucket) {
  DataUsageActor actor;
  // The last second of the hour and its first, in the next call, share a bucket: 100 + 20 gives
  // 120 bytes in 2 events. kTen + 3600 already belongs to the next hour.
  actor.record("me@x.org", "xmpp", false, chat("a@y.org"), kTen + 3599, 100);
  actor.record("me@x.org", "xmpp", false, chat("a@y.org"), kTen, 20);
  actor.record("me@x.org", "xmpp", false, chat("a@y.org"), kTen + 3600, 1);
  actor.record("me@x.org", "xmpp", true, chat("a@y.org"), kTen, 5);
  // One second before 1970 falls into the hour that starts at -3600, not into the one that starts
  // at 0.
  actor.record("me@x.org", "xmpp", true, chat("b@y.org"), -1, 7);
  // Dropped without a trace.
  actor.record("me@x.org", "xmpp", true, chat("a@y.org"), kTen, 0);
  actor.record("", "xmpp", true, chat("a@y.org"), kTen, 9);
  EXPECT_EQ(buckets_of(actor), (std::vector<std::string>{
                                   "-3600 outgoing b@y.org 7/1",
                                   std::to_string(kTen) + " incoming a@y.org 120/2",
                                   std::to_string(kTen) + " outgoing a@y.org 5/1",
                                   std::to_string(kTen + 3600) + " incoming a@y.org 1/1",
                               }));
}

TEST(DataUsageRecord, CountersSaturate) {
  DataUsageActor actor;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // This leaves room for a single byte, so adding 5 would wrap round to 3 if the counter did not
  // stop at the maximum.
  actor.record("me@x.org", "http", true, chat("a@y.org"), kTen, max - 1);
  actor.record("me@x.org", "http", true, chat("a@y.org"), kTen, 5);
  EXPECT_EQ(actor.pending().begin()->second.bytes, max);
}

TEST(DataUsageRecord, TakingTheBatchEmptiesTheBuckets) {
  DataUsageActor actor;
  actor.record("me@x.org", "xmpp", false, chat("a@y.org"), kTen, 10);
  // pending() gives a const reference, so the test empties a copy; the actor's own buckets stay as
  // they are.
  Buckets buckets = actor.pending();
  auto rows = take_batch(buckets);
  EXPECT_TRUE(buckets.empty());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      rows[0],
      (tessarin_data::db::data_usage::UsageAggregate{
          {kTen, "me@x.org", "xmpp", "incoming", "messages", "text_replies", "a@y.org", "contact"},
          10,
          1}));
}

// The pool is passed by value and so lives in the coroutine frame, whatever becomes of the lambda
// that made the call.
rt::Task<base::Result<Pool>> ready(Pool pool) {
  co_return pool;
}

rt::Task<base::Result<Pool>> unavailable() {
  co_return base::fail("open sqlite db");
}

class DataUsageActorTest : public tessarin_data::db::test_support::DatabaseTest {
 protected:
  DataUsageActorTest() { allow_analytics(true); }

  static void allow_analytics(bool allowed) {
    // The agreement stays true in both cases, so a test that withholds consent does so through the
    // collection setting alone.
    tessarin_core::settings::set_privacy_policy_agreed(true);
    tessarin_core::settings::set_analytics_collection_enabled(allowed);
  }

  rt::Addr<DataUsageActor> start(rt::Duration flush_every = DataUsageActor::kFlushInterval) {
    // The source is called for each write, so the lambda keeps its own pool and passes a copy on
    // every time.
    PoolSource source = [pool = pool()] { return ready(pool); };
    return rt::start<DataUsageActor>(worker_.executor(), std::move(source), flush_every);
  }

  void flush(const rt::Addr<DataUsageActor>& actor) {
    // A value here means that the handler replied, not that the write succeeded. ASSERT_TRUE
    // leaves only this helper on failure; the calling test goes on.
    ASSERT_TRUE(block(actor.send(FlushDataUsage{})).has_value());
  }

  static bool flush_and_ack(const rt::Addr<DataUsageActor>& actor) {
    auto [ack, acked] = rt::oneshot::channel<std::monostate>();
    // do_send gives nothing to wait for, so the channel is what tells the test that the write has
    // ended. The limit of 10 s turns a missing acknowledgement into a failed check instead of a
    // hang.
    actor.do_send(FlushDataUsageAndAck{std::move(ack)});
    return acked.blocking_receive_for(10s).has_value();
  }

  // The stanza has no 'from', so its peer is taken from 'to'. `peer` goes into the markup
  // unescaped and must hold no quotes or other markup characters.
  static RecordStanza chat_to(std::string peer, std::optional<std::uint64_t> bytes) {
    auto stanza = xmpp::Element::parse("<message xmlns='jabber:client' to='" + peer +
                                       "' type='chat'><body>hi</body></message>");
    return {"me@x.org", std::move(*stanza), true, tessarin_core::time::now_unix(), bytes};
  }

  // A row of every table, older than the 90 days that are kept.
  void insert_old_rows() {
    // The extra 3600 seconds put the rows clearly past the retention limit rather than on it.
    const std::string old = std::to_string(tessarin_core::time::now_unix() - kRetentionSecs - 3600);
    // Each row counts 1 byte and 1 event, so an untouched table reads "1 rows, 1.0 bytes, 1.0
    // events" in totals().
    exec("INSERT INTO data_usage_hourly VALUES ('me@x.org', " + old +
         ", 'xmpp', 'incoming', 'messages', 'text_replies', '', 'unattributed', 1, 1);"
         "INSERT INTO data_usage_category VALUES ('me@x.org', " +
         old +
         ", 'xmpp', 'incoming', 'messages', 1, 1);"
         "INSERT INTO data_usage_peer VALUES ('me@x.org', " +
         old + ", '', 'unattributed', 'incoming', 1, 1)");
  }

  std::string count(const std::string& table) {
    return query_text("SELECT COUNT(*) FROM " + table).value_or("");
  }
  // SQLite's TOTAL yields a floating-point number, hence the ".0" in the expected texts, and gives
  // 0.0 for an empty table where SUM would give NULL.
  std::string totals(const std::string& table) {
    return query_text(
               "SELECT COUNT(*) || ' rows, ' || TOTAL(bytes) || ' bytes, ' ||"
               " TOTAL(events) || ' events' FROM " +
               table)
        .value_or("");
  }

  rt::Arbiter worker_{"worker"};
};

TEST_F(DataUsageActorTest, AFlushWritesThePendingRecordsAndRepliesAfterTheWrite) {
  auto actor = start();
  // Without a byte count the stanza counts as long as it is written to the stream.
  actor.do_send(chat_to("friend@y.org", std::nullopt));
  actor.do_send(chat_to("friend@y.org", 1000));
  actor.do_send(RecordHttpUsage{"me@x.org", "downloads", "friend@y.org", "contact", 5000, false});
  // Without an account record() drops this one, so its 5000 bytes must be missing from the totals
  // below.
  actor.do_send(RecordHttpUsage{"", "downloads", "friend@y.org", "contact", 5000, false});
  flush(actor);

  // The stream form has double quotes and no client namespace, so its length differs from that of
  // the text which chat_to parses.
  const std::size_t serialised =
      std::string_view(R"(<message to="friend@y.org" type="chat"><body>hi</body></message>)")
          .size();
  const std::int64_t hour = hour_start(tessarin_core::time::now_unix());
  // The last figure of each line is 1 when the row lies in the current hour.
  EXPECT_EQ(query_text("SELECT group_concat(line, '; ') FROM (SELECT transport || ' ' ||"
                       " direction || ' ' || category || ' ' || operation || ' ' || peer_id ||"
                       " ' ' || peer_kind || ' ' || bytes || '/' || events || ' ' ||"
                       " (bucket_start = " +
                       std::to_string(hour) +
                       ") AS line"
                       " FROM data_usage_hourly ORDER BY transport)"),
            "http incoming media downloads friend@y.org contact 5000/1 1; "
            "xmpp outgoing messages text_replies friend@y.org contact " +
                std::to_string(1000 + serialised) + "/2 1");
  // 5000 bytes of HTTP and 1000 given for the second stanza make 6000; the first stanza adds its
  // serialised length. The categories "media" and "messages" make two rows.
  EXPECT_EQ(totals("data_usage_category"),
            "2 rows, " + std::to_string(6000 + serialised) + ".0 bytes, 3.0 events");
  // Both rows have the same peer; they stay apart because one is incoming and the other outgoing.
  EXPECT_EQ(totals("data_usage_peer"),
            "2 rows, " + std::to_string(6000 + serialised) + ".0 bytes, 3.0 events");

  // The buckets were taken: the next flush adds nothing.
  flush(actor);
  EXPECT_EQ(totals("data_usage_peer"),
            "2 rows, " + std::to_string(6000 + serialised) + ".0 bytes, 3.0 events");
}

TEST_F(DataUsageActorTest, AFlushWithoutPendingBucketsStillPrunes) {
  insert_old_rows();
  auto actor = start();
  flush(actor);
  for (const char* table : {"data_usage_hourly", "data_usage_category", "data_usage_peer"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
}

TEST_F(DataUsageActorTest, TheTimerWritesOnlyWhenBucketsArePending) {
  // The clock is paused before the actor starts, so that the actor's interval is armed on the time
  // which the test advances.
  rt::test_support::PausedClock clock;
  insert_old_rows();
  const rt::Instant started = rt::now();
  auto actor = start(20ms);
  // Several ticks without buckets neither write nor prune. Each tick is seen when the interval
  // is armed for the next one; a request answered after that was queued behind the tick.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(clock.wait_for_deadline(started + tick * 20ms));
    clock.advance(20ms);
  }
  // Three ticks have brought the clock to 60 ms after the start, so the next deadline stands at 80
  // ms.
  ASSERT_TRUE(clock.wait_for_deadline(started + 80ms));
  // record() drops a message without an account, so this one leaves no bucket behind and serves
  // only to wait for the mailbox.
  ASSERT_TRUE(
      block(actor.send(RecordHttpUsage{"", "downloads", "friend@y.org", "contact", 1, false})));
  // The old row is still there, which shows that the ticks did not prune.
  EXPECT_EQ(count("data_usage_hourly"), "1");
  EXPECT_EQ(count("data_usage_peer"), "1");

  // The reply is awaited so that the bucket exists before the clock reaches the next tick.
  ASSERT_TRUE(block(actor.send(chat_to("friend@y.org", 10))));
  clock.advance(20ms);
  // A timer flush is detached and answers nobody, so the test has to poll. The result "10" alone
  // also shows that the old row of 1 byte was pruned.
  EXPECT_TRUE(rt::test_support::eventually(
      [&] { return query_text("SELECT group_concat(bytes) FROM data_usage_peer") == "10"; }));
  EXPECT_EQ(query_text("SELECT group_concat(bytes) FROM data_usage_hourly"), "10");
}

TEST_F(DataUsageActorTest, WithoutConsentNothingIsWrittenOrPrunedAndTheFlushesStillAnswer) {
  insert_old_rows();
  allow_analytics(false);
  auto actor = start();
  actor.do_send(chat_to("friend@y.org", 10));
  flush(actor);
  actor.do_send(chat_to("friend@y.org", 10));
  EXPECT_TRUE(flush_and_ack(actor));
  // The old rows are past the retention limit, so their survival shows that pruning was skipped
  // along with the write.
  for (const char* table : {"data_usage_hourly", "data_usage_category", "data_usage_peer"}) {
    EXPECT_EQ(totals(table), "1 rows, 1.0 bytes, 1.0 events") << table;
  }

  // The discarded batches are not kept back for a later write.
  allow_analytics(true);
  // With consent back, this flush prunes the old row; a batch that had been kept would leave a new
  // row and a count other than 0.
  flush(actor);
  EXPECT_EQ(count("data_usage_hourly"), "0");
}

TEST_F(DataUsageActorTest, TheFinalFlushAcknowledgesAfterAFailedWrite) {
  base::log::ScopedLogCapture log;
  PoolSource source = [] { return unavailable(); };
  auto actor = rt::start<DataUsageActor>(worker_.executor(), std::move(source),
                                         DataUsageActor::kFlushInterval);
  actor.do_send(chat_to("friend@y.org", 10));
  EXPECT_TRUE(flush_and_ack(actor));
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kLogTarget,
                           "final data usage flush failed: open sqlite db"));
  // A flush that fails still replies.
  actor.do_send(chat_to("friend@y.org", 10));
  EXPECT_TRUE(block(actor.send(FlushDataUsage{})).has_value());
  EXPECT_TRUE(
      log.contains(base::log::Level::Warn, kLogTarget, "data usage flush failed: open sqlite db"));
}

TEST_F(DataUsageActorTest, AFailingRollupKeepsTheHourlyRowsAndSkipsTheRest) {
  insert_old_rows();
  // The trigger aborts the insert into the category table, so the write fails partway through its
  // tables.
  exec(
      "CREATE TRIGGER refuse_category BEFORE INSERT ON data_usage_category"
      " BEGIN SELECT RAISE(ABORT, 'category refused'); END");
  base::log::ScopedLogCapture log;
  auto actor = start();
  actor.do_send(chat_to("friend@y.org", 10));
  flush(actor);
  EXPECT_TRUE(log.contains(base::log::Level::Warn, kLogTarget,
                           "data usage flush failed: category refused"));
  // The new 10 bytes join the old row of 1 byte. That the old rows remain in all three tables
  // shows that pruning was not reached either.
  EXPECT_EQ(totals("data_usage_hourly"), "2 rows, 11.0 bytes, 2.0 events");
  EXPECT_EQ(totals("data_usage_category"), "1 rows, 1.0 bytes, 1.0 events");
  EXPECT_EQ(totals("data_usage_peer"), "1 rows, 1.0 bytes, 1.0 events");
}

}  // namespace
}  // namespace tessarin_session::data_usage
