/*
 * Races small coroutines on an Arbiter's executor and checks which position wins, what is thrown,
 * and that cancelled tasks have unwound by the time the race returns. Two records tell the
 * outcomes apart: UnwindMark counts coroutines that were left in whichever way, while the ended
 * vector lists only those that ran to their last step. A Notify that is not signalled keeps a task
 * waiting until it is cancelled.
 */
#include "rt/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/multiple_exceptions.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/test_support.hpp"

namespace rt {
namespace {
namespace race_test {

using test_support::block_on;

// Counts its destruction: a task holding one has unwound once the count went up.
struct UnwindMark {
  explicit UnwindMark(int& unwound) : unwound(&unwound) {}
  UnwindMark(const UnwindMark&) = delete;
  UnwindMark& operator=(const UnwindMark&) = delete;
  ~UnwindMark() { ++*unwound; }
  int* unwound;
};

// Ends at once when `wins`, else waits for a signal that never comes.
Task<void> racer(bool wins, Notify never, int& unwound, std::vector<std::size_t>& ended,
                 std::size_t position) {
  // Made before the wait, so a cancelled wait counts too.
  UnwindMark mark(unwound);
  if (!wins) co_await never.notified();
  ended.push_back(position);
}

// Signals `done` (when given), then fails.
Task<void> fails(std::string message, std::optional<Notify> done) {
  if (done) done->notify_one();
  throw std::runtime_error(message);
  // Never reached, but it makes the function a coroutine, so the exception comes when the task is
  // awaited and not at the call.
  co_return;
}

TEST(Race, TheFirstToEndWinsAndTheOthersHaveUnwoundWhenItReturns) {
  Arbiter arbiter;
  for (std::size_t winner = 0; winner < 3; ++winner) {
    SCOPED_TRACE(winner);
    Notify never;
    int unwound = 0;
    std::vector<std::size_t> ended;
    auto race = [&]() -> Task<std::size_t> {
      auto a = racer(winner == 0, never, unwound, ended, 0);
      auto b = racer(winner == 1, never, unwound, ended, 1);
      auto c = racer(winner == 2, never, unwound, ended, 2);
      std::size_t won = co_await first_of(std::move(a), std::move(b), std::move(c));
      // Checked inside the coroutine, directly after the wait: a loser that unwound later would be
      // missing from the count here.
      EXPECT_EQ(unwound, 3);
      co_return won;
    };
    EXPECT_EQ(block_on(arbiter.executor(), race()), winner);
    EXPECT_EQ(ended, std::vector<std::size_t>{winner});
  }
}

TEST(Race, AFailureDoesNotWinAndAllFailingThrowsTheFirst) {
  Arbiter arbiter;
  // The failing task signals the other, which then ends normally and wins.
  Notify go;
  int unwound = 0;
  std::vector<std::size_t> ended;
  auto waits_for_go = [&](Notify signal) -> Task<void> {
    UnwindMark mark(unwound);
    co_await signal.notified();
    ended.push_back(1);
  };
  // notify_one() leaves a permit when nobody waits yet, so the outcome does not depend on which
  // task starts first.
  auto a = fails("first", go);
  auto b = waits_for_go(go);
  EXPECT_EQ(block_on(arbiter.executor(), first_of(std::move(a), std::move(b))), 1u);
  EXPECT_EQ(ended, std::vector<std::size_t>{1});

  auto c = fails("first", std::nullopt);
  auto d = fails("second", std::nullopt);
  try {
    block_on(arbiter.executor(), first_of(std::move(c), std::move(d)));
    ADD_FAILURE() << "no exception";
  } catch (const boost::asio::multiple_exceptions& failures) {
    // first_exception() is an exception_ptr, so rethrow it to read its message.
    try {
      std::rethrow_exception(failures.first_exception());
    } catch (const std::runtime_error& first) {
      EXPECT_STREQ(first.what(), "first");
    }
  }
}

TEST(Race, KeepHandsOverTheWinnersValue) {
  Arbiter arbiter;
  Notify never;
  std::optional<std::string> kept;
  auto value = []() -> Task<std::string> { co_return "chunk"; };
  auto race = [&]() -> Task<std::size_t> {
    auto first = keep(value(), kept);
    auto second = never.notified();
    co_return co_await first_of(std::move(first), std::move(second));
  };
  EXPECT_EQ(block_on(arbiter.executor(), race()), 0u);
  EXPECT_EQ(kept, "chunk");
}

TEST(Race, BothOfWaitsForBothAndAFailureCancelsTheOther) {
  Arbiter arbiter;
  Notify go;
  std::vector<std::size_t> ended;
  auto first = [&](Notify signal) -> Task<void> {
    co_await signal.notified();
    ended.push_back(0);
  };
  auto second = [&](Notify signal) -> Task<void> {
    ended.push_back(1);
    signal.notify_one();
    co_return;
  };
  auto a = first(go);
  auto b = second(go);
  block_on(arbiter.executor(), both_of(std::move(a), std::move(b)));
  // The first task waits for the signal of the second, so 1 is recorded before 0. Had both_of
  // returned after one task, 0 would be missing.
  EXPECT_EQ(ended, (std::vector<std::size_t>{1, 0}));

  Notify never;
  int unwound = 0;
  std::vector<std::size_t> none;
  auto waiting = racer(false, never, unwound, none, 0);
  auto failing = fails("broken", std::nullopt);
  EXPECT_ANY_THROW(block_on(arbiter.executor(), both_of(std::move(waiting), std::move(failing))));
  // The waiting task had no signal to end it: one unwinding with nothing recorded means it was
  // cancelled.
  EXPECT_EQ(unwound, 1);
  EXPECT_TRUE(none.empty());
}

}  // namespace race_test
}  // namespace
}  // namespace rt
