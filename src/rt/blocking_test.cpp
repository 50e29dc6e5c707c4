#include "rt/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.hpp"
#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {
namespace blocking_test {

using namespace std::chrono_literals;
using test_support::block_on;
using test_support::Journal;

TEST(Blocking, RunsOnANamedPoolThreadAndResumesOnTheCallersExecutor) {
  Arbiter arbiter("caller");
  auto run = []() -> Task<std::pair<std::string, std::string>> {
    std::string worker =
        co_await spawn_blocking([] { return std::string(base::current_thread_name()); });
    co_return std::pair{worker, std::string(base::current_thread_name())};
  };
  auto [worker, resumed] = block_on(arbiter.executor(), run());
  EXPECT_EQ(worker, "blocking");
  EXPECT_EQ(resumed, "caller");
}

TEST(Blocking, ExceptionsReachTheAwaitingCoroutine) {
  Arbiter arbiter;
  auto run = []() -> Task<void> {
    co_await spawn_blocking([] { throw std::runtime_error("disk gone"); });
  };
  EXPECT_THROW(block_on(arbiter.executor(), run()), std::runtime_error);
}

// Callers on two loops hand over job after job: idle threads go to sleep between them and are
// woken for the next ones, and every job runs.
TEST(Blocking, JobsFromSeveralLoopsAllRun) {
  Arbiter first;
  Arbiter second;
  std::atomic<int> ran = 0;
  auto caller = [](std::atomic<int>& ran) -> Task<int> {
    int done = 0;
    for (int i = 0; i < 200; ++i) done += co_await spawn_blocking([&ran] { return ++ran > 0; });
    co_return done;
  };
  std::vector<JoinHandle<int>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(spawn(i % 2 == 0 ? first.executor() : second.executor(), caller(ran)));
  }
  for (auto& handle : callers) EXPECT_EQ(block_on(first.executor(), handle.join()).value(), 200);
  EXPECT_EQ(ran.load(), 800);
}

TEST(Blocking, SlowJobsRunSideBySideAndAnAbortWaitsForARunningJob) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  std::latch release(1);
  std::atomic<int> started = 0;
  Journal journal;
  // The job writes into the coroutine's frame: the frame must outlive it, abort or not.
  auto run = [](std::latch& release, std::atomic<int>& started, Journal& journal) -> Task<void> {
    std::string written;
    co_await spawn_blocking([&] {
      ++started;
      release.wait();
      written = "done";
    });
    journal.add(written);
    co_await sleep(1h);  // an abort takes effect here
  };
  // Two jobs that block until released: the pool grows instead of queueing the second.
  auto first = spawn(ex, run(release, started, journal));
  auto second = spawn(ex, run(release, started, journal));
  ASSERT_TRUE(test_support::eventually([&] { return started == 2; }));
  first.abort();
  // The abort has reached the task (it is emitted on the executor, before what is queued after
  // it), and the task still waits for its job.
  block_on(ex, sleep(0ms));
  EXPECT_FALSE(first.is_finished());
  EXPECT_TRUE(journal.entries().empty());
  release.count_down();
  // The aborted task unwinds once its job has written into its frame; the other goes on.
  EXPECT_TRUE(block_on(ex, first.join()).error().is_cancelled());
  ASSERT_TRUE(test_support::eventually([&] { return !journal.entries().empty(); }));
  second.abort();
  EXPECT_TRUE(block_on(ex, second.join()).error().is_cancelled());
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"done"});
}

// Sets `flag` when destroyed: tells when a coroutine frame holding it went.
struct FrameGone {
  std::atomic<bool>& flag;
  ~FrameGone() { flag = true; }
};

// A service added to a loop after the runtime's own: the loop's destruction shuts it down first,
// so it tells that the shutdown began.
class ShutdownProbe final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ShutdownProbe(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  std::latch began{1};

 private:
  void shutdown() override { began.count_down(); }
};

TEST(Blocking, AShutdownWaitsForARunningJobBeforeDestroyingItsCaller) {
  std::atomic<bool> caller_gone = false;
  std::atomic<bool> started = false;
  std::atomic<bool> caller_alive_at_write = false;
  std::latch* shutdown_began = nullptr;
  std::latch probe_added(1);
  // The job writes into its caller's frame once the loop's shutdown is under way.
  auto caller = [](std::atomic<bool>& gone, std::atomic<bool>& started, std::latch*& shutdown_began,
                   std::latch& probe_added, std::atomic<bool>& alive_at_write) -> Task<void> {
    FrameGone frame{gone};
    std::string written;
    co_await spawn_blocking([&] {
      started = true;
      probe_added.wait();
      shutdown_began->wait();
      // Gives a shutdown that does not wait the time to destroy the frame.
      for (int n = 0; n < 1000 && !gone; ++n) std::this_thread::yield();
      alive_at_write = !gone;
      written = "done";
    });
  };
  {
    Arbiter arbiter;
    spawn_detached(arbiter.executor(), caller(caller_gone, started, shutdown_began, probe_added,
                                              caller_alive_at_write));
    ASSERT_TRUE(test_support::eventually([&] { return started.load(); }));
    // The job's wait is armed (the job runs), so the runtime's service exists: the probe comes
    // after it.
    auto& probe = boost::asio::use_service<ShutdownProbe>(
        boost::asio::query(arbiter.executor(), boost::asio::execution::context));
    shutdown_began = &probe.began;
    probe_added.count_down();
  }
  EXPECT_TRUE(caller_gone);
  EXPECT_TRUE(caller_alive_at_write);
}

}  // namespace blocking_test
}  // namespace
}  // namespace rt
