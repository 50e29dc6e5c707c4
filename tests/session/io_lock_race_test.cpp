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

// On a paused clock: the schedule is exact, and the 25 s pass in no time.
TEST_F(IoLockRaceTest, ALockHeldElsewhereIsRetriedOnScheduleAndGivenUpAfter25Seconds) {
  rt::test_support::PausedClock clock;
  OtherHolder helper(600, work_ / "flock.out");
  ASSERT_TRUE(helper.holding());
  tessarin_test::session::IntentWatch attempts(tessarin_core::paths::connect_intent_path());
  auto [sender, outbound] = XmppSender::channel();

  const rt::Instant started = rt::now();
  auto task =
      rt::spawn(thread_.loop.executor(),
                acquire_owner_io_lock(outbound, thread_.owner_exit, thread_.session.link, false));
  // After each failed attempt the task waits for its next poll: once its write of the intent
  // has been seen, the clock moves to that poll.
  for (std::size_t attempt = 1;; ++attempt) {
    ASSERT_TRUE(
        rt::test_support::eventually([&] { return task.is_finished() || clock.sleepers() > 0; }));
    ASSERT_TRUE(rt::test_support::eventually([&] { return attempts.writes().size() >= attempt; }));
    if (task.is_finished()) break;
    clock.advance_to(*clock.next_deadline());
  }
  auto ended = rt::test_support::block_on(thread_.loop.executor(), task.join());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);

  // Attempts at 0, 100, 300, 700, 1500, 2500 ms and then every second; the first failed attempt
  // at or after 25 s is the last.
  std::vector<long> expected{0, 100, 300, 700};
  for (long at = 1500; at < 26'000; at += 1000) expected.push_back(at);
  EXPECT_EQ(offsets_ms(attempts.writes(), started), expected);
  EXPECT_EQ(rt::now() - started, 25'500ms);

  EXPECT_EQ(wait_lines(), 1u);
  EXPECT_TRUE(log_.contains(Level::Info, kTarget, kWaitLine));
  EXPECT_TRUE(log_.contains(Level::Warn, kTarget,
                            "xmpp owner task: io.lock unavailable after 25s; poisoning for a "
                            "backoff retry"));
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return !thread_.session.record->poisons().empty(); }, 5s));
  EXPECT_EQ(thread_.session.record->poisons(), std::vector<std::string>{"io.lock unavailable"});
  EXPECT_TRUE(thread_.owner_exit.try_notified());
  EXPECT_FALSE(sender.send_stanza(xmpp::Element("message", "jabber:client")));
}

TEST_F(IoLockRaceTest, TheLockIsTakenOnceTheOtherHolderLetsGo) {
  OtherHolder helper(1, work_ / "flock.out");
  ASSERT_TRUE(helper.holding());
  auto [sender, outbound] = XmppSender::channel();

  const rt::Instant started = rt::now();
  std::optional<OwnerLock> owned = acquire(outbound);
  ASSERT_TRUE(owned);
  EXPECT_GE(rt::now() - started, 100ms);  // at least one poll waited
  EXPECT_TRUE(process::wait_for(5s, [&] { return helper.ended(); }));
  EXPECT_EQ(wait_lines(), 1u);
  EXPECT_TRUE(log_.contains(Level::Info, kTarget, kWaitLine));
  EXPECT_TRUE(log_.contains(Level::Debug, kTarget, "xmpp owner task: io.lock acquired"));
  // Now this process holds it against every other.
  auto other = FileLock::try_acquire_blocking(tessarin_core::paths::io_lock_path());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  EXPECT_TRUE(thread_.session.record->poisons().empty());
  EXPECT_FALSE(thread_.owner_exit.try_notified());
}

}  // namespace
}  // namespace tessarin_session::actor
