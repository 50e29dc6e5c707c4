/*
 * Drives the channel through its two ends: order across sender threads, waiting for room, closing,
 * waiting on two receivers together, and receives that block a thread. Coroutines run on an
 * Arbiter's executor, and block_on makes the test thread wait for their results. Where a spawned
 * send has to be waiting already, a short sleep after spawn gives it time to get there. An end is
 * dropped early by moving it into a local of an inner block.
 */
#include "rt/mpsc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using test_support::block_on;

TEST(Mpsc, ValuesFromSeveralThreadsArriveInEachSendersOrder) {
  Arbiter arbiter;
  auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int sender = 0; sender < 4; ++sender) {
    // Each thread owns a copy of tx, gone when the thread ends. With the original dropped below,
    // no sender is left after the joins, which is what lets drain finish.
    threads.emplace_back([sender, tx] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send({sender, i}).has_value());
    });
  }
  { auto drop = std::move(tx); }
  // All 4000 values are queued before the first receive, which needs an unbounded channel.
  for (auto& thread : threads) thread.join();
  auto drain = [](mpsc::Receiver<std::pair<int, int>>& rx) -> Task<std::vector<int>> {
    std::vector<int> next(4, 0);
    while (auto value = co_await rx.receive()) {
      // Senders may interleave freely, but each one's values must count up: after {2, 0} next[2]
      // is 1, so {2, 1} has to come before {2, 2}.
      EXPECT_EQ(value->second, next[value->first]);
      ++next[value->first];
    }
    co_return next;  // ends: every sender is gone and the queue is empty
  };
  EXPECT_EQ(block_on(arbiter.executor(), drain(rx)), std::vector<int>(4, 1000));
}

TEST(Mpsc, BoundedSenderWaitsForRoom) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), mpsc::kChannelFull);

  auto third = spawn(ex, tx.send(3));
  block_on(ex, sleep(10ms));
  EXPECT_FALSE(third.is_finished());  // no room yet
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(block_on(ex, third.join()).value().has_value());
  EXPECT_EQ(block_on(ex, rx.receive()), 2);
  EXPECT_EQ(block_on(ex, rx.receive()), 3);
}

TEST(Mpsc, WaitingSendersAreServedInTheOrderTheyBeganToWait) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  std::vector<JoinHandle<base::Result<void>>> senders;
  for (int i = 1; i <= 8; ++i) senders.push_back(spawn(ex, tx.send(i)));
  block_on(ex, sleep(5ms));
  // Index 2 is the sender of 3, which is why 3 is missing from the expected values.
  senders[2].abort();  // a sender that gives up leaves the line without stalling it
  EXPECT_EQ(rx.try_receive(), 0);
  // The room just made belongs to the first waiting sender, not to a newcomer.
  EXPECT_FALSE(tx.try_send(99).has_value());
  std::vector<int> received;
  while (received.size() < 7) received.push_back(*block_on(ex, rx.receive()));
  EXPECT_EQ(received, (std::vector<int>{1, 2, 4, 5, 6, 7, 8}));
}

TEST(Mpsc, ClosedReceiverIsSeenBySendersAndWakesWaitingOnes) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  auto [tx, rx] = mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued").has_value());
  auto waiting = spawn(ex, tx.send("waits"));
  block_on(ex, sleep(5ms));
  EXPECT_FALSE(tx.is_closed());

  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto woken = block_on(ex, waiting.join()).value();
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error().message(), mpsc::kChannelClosed);
  EXPECT_FALSE(tx.try_send("late").has_value());
  // What was queued before the close can still be received, then the channel has ended.
  EXPECT_EQ(block_on(ex, rx.receive()), "queued");
  // tx still exists, so the end comes from close() and not from the last sender going away.
  EXPECT_EQ(block_on(ex, rx.receive()), std::nullopt);

  auto [utx, urx] = mpsc::unbounded_channel<int>();
  { auto gone = std::move(urx); }
  EXPECT_TRUE(utx.is_closed());
  EXPECT_EQ(utx.send(1).error().message(), mpsc::kChannelClosed);
}

TEST(Mpsc, WaitingForSeveralReceiversAtOnceLosesNoValue) {
  Arbiter arbiter;
  auto [atx, arx] = mpsc::unbounded_channel<int>();
  auto [btx, brx] = mpsc::channel<int>(4);
  auto take_all = [](mpsc::Receiver<int>& a, mpsc::Receiver<int>& b) -> Task<std::vector<int>> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<int> taken;
    bool a_open = true;
    bool b_open = true;
    while (a_open || b_open) {
      if (a_open && b_open) {
        // ready() takes no value, so cancelling the one that loses the race drops nothing. The
        // values are fetched below with try_receive().
        co_await (a.ready() || b.ready());
      } else {
        auto one = a_open ? a.ready() : b.ready();
        co_await std::move(one);
      }
      for (auto [rx, open] : {std::pair{&a, &a_open}, std::pair{&b, &b_open}}) {
        if (!*open) continue;
        // Either channel may have nothing here, since the wait ends when one is ready. The flag is
        // cleared only when no value came and the channel has ended, so queued values are not
        // skipped.
        if (auto value = rx->try_receive()) {
          taken.push_back(*value);
        } else if (rx->is_ended()) {
          *open = false;
        }
      }
    }
    co_return taken;
  };
  auto task = spawn(arbiter.executor(), take_all(arx, brx));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(atx.send(i).has_value());
    // With room for 4, this send may have to wait until take_all fetches values.
    ASSERT_TRUE(block_on(arbiter.executor(), btx.send(1000 + i)).has_value());
  }
  {
    auto drop_a = std::move(atx);
    auto drop_b = std::move(btx);
  }
  auto taken = block_on(arbiter.executor(), task.join()).value();
  // How the two channels interleave depends on timing, so sort. Values 0 to 99 and 1000 to 1099
  // then show any loss or duplicate.
  std::sort(taken.begin(), taken.end());
  std::vector<int> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(i);
  for (int i = 0; i < 100; ++i) expected.push_back(1000 + i);
  EXPECT_EQ(taken, expected);
}

TEST(Mpsc, BlockingReceiveWaitsForAValueOrTheLimit) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  Instant start = now();
  EXPECT_EQ(rx.blocking_receive_for(30ms), std::nullopt);
  EXPECT_GE(now() - start, 30ms);

  // The producer sends through a copy, so the channel stays open when it ends and tx can move to
  // the dropper later.
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(5ms);
    (void)tx.send(5);
  });
  EXPECT_EQ(rx.blocking_receive_for(10s), 5);
  producer.join();

  // Every sender gone: ends at once instead of running to the limit, or waiting forever.
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    (void)tx.send(6);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.blocking_receive(), 6);
  EXPECT_EQ(rx.blocking_receive(), std::nullopt);
  dropper.join();
  // (Were it to wait for the limit, the test would outlast its run's time limit.)
  EXPECT_EQ(rx.blocking_receive_for(std::chrono::hours(24)), std::nullopt);
}

}  // namespace
}  // namespace rt
