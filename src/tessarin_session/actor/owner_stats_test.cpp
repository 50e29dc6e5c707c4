/*
 * Checks the counters and the exact debug lines of OwnerStats against a log capture. Apart from
 * the reporter test, which runs the coroutine on a real loop, the tests pass made-up instants and
 * durations to the methods, so the expected figures follow by arithmetic and nothing has to wait.
 */
#include "tessarin_session/actor/owner_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace tessarin_session::actor::owner_stats {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using base::log::ScopedLogCapture;

// Debug logging is off for the whole process while it lives: the installed logger (which
// captures every level) then admits nothing below info.
class DebugLoggingOff {
 public:
  // Exchanges the level in one step and keeps the former one, which the destructor puts back even
  // when a test leaves the scope early.
  DebugLoggingOff() : saved_(base::log::detail::g_max_level.exchange(Level::Info)) {}
  ~DebugLoggingOff() { base::log::detail::g_max_level.store(saved_); }

 private:
  Level saved_;
};

class OwnerStatsTest : public ::testing::Test {
 protected:
  bool logged(const std::string& message) const {
    return capture_.contains(Level::Debug, kLogTarget, message);
  }
  bool logged_anything() const { return capture_.any_from(kLogTarget); }

  // Declared before stats_, which is built from it: members are initialised in the order of
  // declaration.
  const rt::Instant start_ = rt::now();
  OwnerStats stats_{start_};
  ScopedLogCapture capture_;
};

TEST_F(OwnerStatsTest, SlowOperationsFromHalfASecondOn) {
  // One nanosecond under the 500 ms limit: the comparison uses the full duration, not the whole
  // milliseconds that are printed.
  stats_.record_fast_path("message", 499'999'999ns);
  EXPECT_FALSE(logged_anything());
  stats_.record_fast_path("message", 500ms);
  EXPECT_TRUE(logged("xmpp owner task: slow fast path message 500ms"));
  EXPECT_EQ(stats_.fast_total, 999'999'999ns);
  EXPECT_EQ(stats_.fast_max, 500ms);

  stats_.depth = 4;
  stats_.record_routed("iq", 499ms);
  stats_.record_routed("sm-ack", 1'234'567'890ns);
  // Two routed items take the depth from 4 to 2, and 1'234'567'890 ns is cut to 1234 ms.
  EXPECT_TRUE(logged("xmpp owner task: slow route sm-ack 1234ms depth=2"));
  EXPECT_FALSE(capture_.contains("slow route iq"));
  EXPECT_EQ(stats_.routed, 2u);
  EXPECT_EQ(stats_.route_max, 1'234'567'890ns);
}

TEST_F(OwnerStatsTest, DepthNeverGoesBelowZero) {
  stats_.depth = 2;
  // The batch is larger than the depth of 2, which stops at 0 while routed still takes all three.
  stats_.record_routed_batch(3, 600ms);
  EXPECT_EQ(stats_.depth, 0u);
  EXPECT_EQ(stats_.routed, 3u);
  EXPECT_EQ(stats_.batches, 1u);
  EXPECT_TRUE(logged("xmpp owner task: slow route of 3 presences 600ms depth=0"));

  stats_.record_routed("online", 1ms);
  EXPECT_EQ(stats_.depth, 0u);
  EXPECT_EQ(stats_.routed, 4u);
}

TEST_F(OwnerStatsTest, ReportWritesTheSummaryAndResetsTheCounts) {
  stats_.read = 7;
  stats_.queued = 5;
  stats_.depth = 5;
  stats_.outbound = 2;
  stats_.record_fast_path("iq", 3ms);
  stats_.record_fast_path("iq", 4ms);
  stats_.record_routed_batch(2, 9ms);
  stats_.record_routed("message", 1ms);
  stats_.set_step(ReaderStep::FastPath, start_ + 1s);

  // fast_ms is 3 + 4 and its maximum 4; routed is 2 + 1, which takes the depth from 5 to 2; the
  // step began 250 ms before this instant.
  stats_.report(start_ + 1s + 250ms);
  EXPECT_TRUE(
      logged("xmpp owner task: read=7 fast_ms=7 fast_max_ms=4 queued=5 routed=3 batches=1 depth=2 "
             "route_max_ms=9 outbound=2 reader=FastPath for 250ms"));

  // The gauge and the step stay: a reader stuck on the fast path shows in every summary.
  capture_.restart();
  stats_.report(start_ + 3s);
  EXPECT_TRUE(
      logged("xmpp owner task: read=0 fast_ms=0 fast_max_ms=0 queued=0 routed=0 batches=0 depth=2 "
             "route_max_ms=0 outbound=0 reader=FastPath for 2000ms"));
}

TEST_F(OwnerStatsTest, AnIdleTaskWritesNoSummary) {
  stats_.report(start_);
  stats_.report(start_ + 1h);
  EXPECT_FALSE(logged_anything());
}

TEST_F(OwnerStatsTest, AWriterLeftOnOutboundIsReportedWithZeroCounts) {
  stats_.outbound = 1;
  stats_.set_step(ReaderStep::Outbound, start_);
  stats_.report(start_ + 2s);
  capture_.restart();
  // outbound was reset by the first report, so the Outbound step alone causes this second line.
  stats_.report(start_ + 4s);
  EXPECT_TRUE(
      logged("xmpp owner task: read=0 fast_ms=0 fast_max_ms=0 queued=0 routed=0 batches=0 depth=0 "
             "route_max_ms=0 outbound=0 reader=Outbound for 4000ms"));
}

TEST_F(OwnerStatsTest, WithDebugOffNothingIsLoggedNorReset) {
  {
    DebugLoggingOff off;
    stats_.read = 3;
    stats_.record_fast_path("presence", 2s);
    stats_.report(start_ + 1s);
    EXPECT_EQ(stats_.read, 3u);
    EXPECT_EQ(stats_.fast_max, 2s);
  }
  EXPECT_FALSE(logged_anything());

  // The next written summary counts everything since the last one.
  stats_.read += 1;
  // The 3 reads counted with debug off plus this one give 4.
  stats_.report(start_ + 2s);
  EXPECT_TRUE(
      logged("xmpp owner task: read=4 fast_ms=2000 fast_max_ms=2000 queued=0 routed=0 batches=0 "
             "depth=0 route_max_ms=0 outbound=0 reader=Waiting for 2000ms"));
}

TEST_F(OwnerStatsTest, ReporterReportsAtOnceAndRunsUntilAborted) {
  rt::Arbiter loop("owner-stats-test");
  // Without a count the reporter would find an idle task and write nothing.
  stats_.read = 1;
  auto reporter = rt::spawn(loop.executor(), run_reporter(stats_));
  // Well within the 2 s period: the first report does not wait for it.
  EXPECT_TRUE(rt::test_support::eventually([&] { return capture_.contains("read=1 "); }, 1s));
  EXPECT_FALSE(reporter.is_finished());
  // The loop has no end of its own, so it is aborted and joined before the fixture's stats_, which
  // it refers to, goes away.
  reporter.abort();
  auto ended = rt::test_support::block_on(loop.executor(), reporter.join());
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().is_cancelled());
}

}  // namespace
}  // namespace tessarin_session::actor::owner_stats
