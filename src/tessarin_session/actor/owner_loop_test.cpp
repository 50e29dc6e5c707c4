/*
 * Checks that run_beside passes on an exception thrown by one of its two tasks while the other
 * would loop forever, and that aborting the combined task ends it as cancelled.
 */
#include "tessarin_session/actor/owner_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace tessarin_session::actor {
namespace {

using namespace std::chrono_literals;

// The statistics reporter's shape: a timer loop that never ends by itself.
rt::Task<void> forever() {
  const rt::Duration period = 10ms;
  for (;;) co_await rt::sleep(period);
}

rt::Task<void> failing() {
  const rt::Duration pause = 20ms;
  co_await rt::sleep(pause);
  throw std::logic_error("reader broke");
}

TEST(RunBeside, AFailingWorkEndsItWithItsException) {
  rt::Arbiter loop("owner-loop");
  try {
    rt::test_support::block_on(loop.executor(), run_beside(forever(), failing()), 5s);
    FAIL() << "the failure was swallowed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "reader broke");
  }
}

TEST(RunBeside, AnAbortStillCancelsIt) {
  rt::Arbiter loop("owner-loop");
  rt::JoinHandle<void> task = rt::spawn(loop.executor(), run_beside(forever(), forever()));
  rt::AbortHandle handle = task.abort_handle();
  // Three periods of the 10 ms timer loop: the abort should meet tasks that already run, not ones
  // still waiting to start.
  const rt::Duration settle = 30ms;
  rt::test_support::block_on(loop.executor(), rt::sleep(settle));
  handle.abort();
  auto ended = rt::test_support::block_on(loop.executor(), task.join(), 5s);
  // A join that yields an error is not enough: is_cancelled tells the abort from a task that
  // failed by itself.
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
}

}  // namespace
}  // namespace tessarin_session::actor
