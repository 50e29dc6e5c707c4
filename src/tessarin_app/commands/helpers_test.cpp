/*
 * Checks that cancelled_or gives the work's value when the work ends first and an empty optional
 * when the token is cancelled, either during the wait or before it. Notify objects hold the work
 * back or let it go, so the order of events does not depend on timing.
 */
#include "tessarin_app/commands/helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace {
namespace helpers_test {

using namespace std::chrono_literals;
using tessarin_app::commands::helpers::CancellationToken;
using tessarin_app::commands::helpers::cancelled_or;

rt::Task<int> answer_after(rt::Notify go, int value, std::optional<rt::Notify> waiting = {}) {
  // Signals before it waits on `go`, so a test can tell that the work has started and is still
  // unfinished.
  if (waiting) waiting->notify_one();
  co_await go.notified();
  co_return value;
}

TEST(CancelledOr, GivesTheWorkOutcomeWhenItEndsFirst) {
  rt::Arbiter loop("helpers-test");
  CancellationToken token;
  rt::Notify go;
  // Notified before the work runs: the test relies on the notification being kept until the work
  // waits for it.
  go.notify_one();
  auto work = answer_after(go, 7);
  auto raced = cancelled_or(token, std::move(work));
  EXPECT_EQ(rt::test_support::block_on(loop.executor(), std::move(raced)), std::optional<int>(7));
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancelledOr, EndsAtOnceWhenTheTokenIsCancelledWhileWaitingOrBefore) {
  rt::Arbiter loop("helpers-test");
  // Cancelled while the work still waits: a copy of the token cancels every copy.
  CancellationToken token;
  rt::Notify never;
  rt::Notify started;
  auto work = answer_after(never, 1, started);
  auto waiting = rt::spawn(loop.executor(), cancelled_or(token, std::move(work)));
  // Without this wait the cancel below could come before the work had started, which is the second
  // case and not this one.
  rt::test_support::block_on(loop.executor(), started.notified());
  CancellationToken copy = token;
  copy.cancel();
  auto joined = rt::test_support::block_on(loop.executor(), waiting.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, std::nullopt);

  // Cancelled before the wait starts.
  auto later = answer_after(never, 2);
  auto raced = cancelled_or(token, std::move(later));
  EXPECT_EQ(rt::test_support::block_on(loop.executor(), std::move(raced)), std::nullopt);

  // A fresh token is not cancelled.
  CancellationToken fresh;
  rt::Notify go;
  go.notify_one();
  auto again = answer_after(go, 3);
  auto third = cancelled_or(fresh, std::move(again));
  EXPECT_EQ(rt::test_support::block_on(loop.executor(), std::move(third)), std::optional<int>(3));
}

}  // namespace helpers_test
}  // namespace
