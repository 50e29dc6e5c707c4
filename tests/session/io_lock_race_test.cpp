// Two processes race for io.lock: another process (util-linux flock, standing in for the push
// helper) holds the lock file while the owner task of this process tries to take it, on its
// retry schedule, until it gives up after 25 s or the holder lets go.

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures/process/process.hpp"
#include "intent_watch.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_session/actor/owner_lock.hpp"
#include "tessarin_session/actor/test_support.hpp"

namespace tessarin_session::actor {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using tessarin_core::runtime_fs::FileLock;
using tessarin_proto::transport::XmppSender;
namespace process = tessarin_test::process;

constexpr std::string_view kTarget = "tessarin_session::actor";
constexpr std::string_view kWaitLine = "xmpp owner task: waiting for io.lock (held by push helper)";

// `flock io.lock sleep N`: another process that holds the lock for N seconds.
class OtherHolder {
 public:
  OtherHolder(int seconds, const std::filesystem::path& output) {
    auto pid = process::spawn(
        {"flock", tessarin_core::paths::io_lock_path().string(), "sleep", std::to_string(seconds)},
        output);
    if (!pid) throw std::runtime_error(pid.error().to_string());
    pid_ = *pid;
  }
  // Ends flock and its sleep, which inherited the locked file.
  ~OtherHolder() {
    ::kill(-pid_, SIGTERM);
    process::stop(pid_, 2s);
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

  // Waits until the lock is held by the other process.
  bool holding() const {
    return process::wait_for(10s, [] {
      auto mine = FileLock::try_acquire_blocking(tessarin_core::paths::io_lock_path());
      return mine && !mine->has_value();
    });
  }
  bool ended() const { return process::reap(pid_).has_value(); }

 private:
  pid_t pid_ = -1;
};

// Milliseconds from `start` to each moment.
std::vector<long> offsets_ms(const std::vector<rt::Instant>& moments, rt::Instant start) {
  std::vector<long> out;
  for (rt::Instant moment : moments) {
    out.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(moment - start).count()));
  }
  return out;
}

class IoLockRaceTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(tessarin_core::paths::cache_dir()); }

  std::optional<OwnerLock> acquire(
      rt::mpsc::Receiver<tessarin_proto::transport::OutboundItem>& outbound) {
    return rt::test_support::block_on(
        thread_.loop.executor(),
        acquire_owner_io_lock(outbound, thread_.owner_exit, thread_.session.link, false), 60s);
  }

  std::size_t wait_lines() const {
    return std::ranges::count_if(log_.lines(), [](const std::string& line) {
      return line.find("waiting for io.lock") != std::string::npos;
    });
  }

  tessarin_core::test_support::TempDir work_;
  base::log::ScopedLogCapture log_;
  test_support::SessionThread thread_;
};

TEST_F(IoLockRaceTest, ALockHeldElsewhereIsRetriedOnScheduleAndGivenUpAfter25Seconds) {
  OtherHolder helper(40, work_ / "flock.out");
  ASSERT_TRUE(helper.holding());
  tessarin_test::session::IntentWatch attempts(tessarin_core::paths::connect_intent_path());
  auto [sender, outbound] = XmppSender::channel();

  const rt::Instant started = rt::now();
  EXPECT_FALSE(acquire(outbound));
  const rt::Duration took = rt::now() - started;
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 28s);

  // Attempts at about 0, 100, 300, 700, 1500, 2500, 3500 ms and then every second; each
  // attempt costs a little time of its own, so the gaps may grow a little, never shrink.
  // The watch may notice the last write a moment after the task has ended.
  rt::test_support::eventually(
      [&] {
        auto writes = attempts.writes();
        return !writes.empty() && writes.back() - started >= 25s;
      },
      2s);
  const std::vector<long> at = offsets_ms(attempts.writes(), started);
  ASSERT_GE(at.size(), 27u);
  ASSERT_LE(at.size(), 30u);
  EXPECT_LT(at[0], 300);
  const std::vector<long> first_gaps{100, 200, 400, 800};
  for (std::size_t i = 1; i < at.size(); ++i) {
    const long expected = i <= first_gaps.size() ? first_gaps[i - 1] : 1000;
    const long gap = at[i] - at[i - 1];
    EXPECT_GE(gap, expected - 10) << "attempt " << i;
    EXPECT_LT(gap, expected + 400) << "attempt " << i;
  }
  // The first failed attempt at or after 25 s was the last.
  EXPECT_GE(at.back(), 24'990);
  EXPECT_LT(at[at.size() - 2], 25'100);

  EXPECT_EQ(wait_lines(), 1u);
  EXPECT_TRUE(log_.contains(Level::Info, kTarget, kWaitLine));
  EXPECT_TRUE(log_.contains(Level::Warn, kTarget,
                            "xmpp owner task: io.lock unavailable after 25s; poisoning for a "
                            "backoff retry"));
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return !thread_.session.record->poisons().empty(); }, 5s));
  EXPECT_EQ(thread_.session.record->poisons(), std::vector<std::string>{"io.lock unavailable"});
  EXPECT_TRUE(rt::test_support::block_on(thread_.loop.executor(),
                                         rt::timeout(thread_.owner_exit.notified(), 1s)));
  EXPECT_FALSE(sender.send_stanza(xmpp::Element("message", "jabber:client")));
}

TEST_F(IoLockRaceTest, TheLockIsTakenOnceTheOtherHolderLetsGo) {
  OtherHolder helper(1, work_ / "flock.out");
  ASSERT_TRUE(helper.holding());
  auto [sender, outbound] = XmppSender::channel();

  const rt::Instant started = rt::now();
  std::optional<OwnerLock> owned = acquire(outbound);
  ASSERT_TRUE(owned);
  EXPECT_LT(rt::now() - started, 5s);
  EXPECT_TRUE(process::wait_for(5s, [&] { return helper.ended(); }));
  EXPECT_EQ(wait_lines(), 1u);
  EXPECT_TRUE(log_.contains(Level::Info, kTarget, kWaitLine));
  EXPECT_TRUE(log_.contains(Level::Debug, kTarget, "xmpp owner task: io.lock acquired"));
  // Now this process holds it against every other.
  auto other = FileLock::try_acquire_blocking(tessarin_core::paths::io_lock_path());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  EXPECT_TRUE(thread_.session.record->poisons().empty());
  EXPECT_FALSE(rt::test_support::block_on(thread_.loop.executor(),
                                          rt::timeout(thread_.owner_exit.notified(), 50ms)));
}

}  // namespace
}  // namespace tessarin_session::actor
