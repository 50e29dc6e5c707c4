#include "rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {

using namespace std::chrono_literals;
using test_support::block_on;

TEST(Oneshot, ValueCrossesThreads) {
  Arbiter arbiter;
  auto [tx, rx] = oneshot::channel<std::unique_ptr<std::string>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("ack")));
  });
  auto value = block_on(arbiter.executor(), rx.receive());
  sender.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, "ack");
}

TEST(Oneshot, DroppedSenderGivesNothingAndClosedReceiverRefusesTheValue) {
  Arbiter arbiter;
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(block_on(arbiter.executor(), rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Oneshot, BlockingReceiveReturnsNothingAfterTheLimit) {
  auto [tx, rx] = oneshot::channel<int>();
  Instant start = now();
  EXPECT_EQ(rx.blocking_receive_for(50ms), std::nullopt);
  EXPECT_GE(now() - start, 50ms);

  // The sender is still there and can deliver afterwards.
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(9); });
  EXPECT_EQ(rx.blocking_receive_for(10s), 9);
  sender.join();

  // A dropped sender ends the wait early.
  auto [tx2, rx2] = oneshot::channel<int>();
  std::thread dropper([tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(tx2);
  });
  // (Were it to wait for the limit, the test would outlast its run's time limit.)
  EXPECT_EQ(rx2.blocking_receive_for(std::chrono::hours(24)), std::nullopt);
  dropper.join();

  // Without a limit: waits as long as it takes.
  auto [tx3, rx3] = oneshot::channel<int>();
  std::thread late([tx3 = std::move(tx3)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx3.send(4);
  });
  EXPECT_EQ(rx3.blocking_receive(), 4);
  late.join();
}

TEST(Oneshot, ReceiveWithTimeLimitLeavesTheChannelUsable) {
  Arbiter arbiter;
  auto [tx, rx] = oneshot::channel<int>();
  auto first = block_on(arbiter.executor(), timeout(rx.receive(), 10ms));
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(tx.is_closed());  // the receiver still exists
  tx.send(3);
  EXPECT_EQ(block_on(arbiter.executor(), rx.receive()), 3);
}

}  // namespace
}  // namespace rt
