#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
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

TEST(Watch, EveryWriteWakesEveryReader) {
  Arbiter arbiter;
  Executor ex = arbiter.executor();
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<JoinHandle<int>> readers;
  auto read_next = [](watch::Receiver<int> rx) -> Task<int> {
    if (!co_await rx.changed()) co_return -1;
    co_return *rx.borrow();
  };
  for (int i = 0; i < 3; ++i) readers.push_back(spawn(ex, read_next(rx)));
  block_on(ex, sleep(5ms));
  tx.send(0);  // the same value still counts as a change
  for (auto& reader : readers) EXPECT_EQ(block_on(ex, reader.join()).value(), 0);

  auto second = tx.subscribe();
  EXPECT_FALSE(second.has_changed());
  tx.send_modify([](int& value) { value += 5; });
  EXPECT_TRUE(second.has_changed());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*second.borrow_and_update(), 5);
  EXPECT_FALSE(second.has_changed());
  EXPECT_TRUE(block_on(ex, rx.changed()));  // marks it seen
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedEndsWhenTheSenderIsGoneAndTheLastValueStays) {
  Arbiter arbiter;
  auto [tx, rx] = watch::channel<std::string>("first");
  EXPECT_TRUE(tx.send("second"));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(block_on(arbiter.executor(), rx.changed()));  // the unseen write comes first
  EXPECT_FALSE(block_on(arbiter.executor(), rx.changed()));
  EXPECT_EQ(*rx.borrow(), "second");

  auto [lonely, lonely_rx] = watch::channel<int>(1);
  { auto gone = std::move(lonely_rx); }
  EXPECT_FALSE(lonely.send(2));  // nobody listens, but the value is kept
  EXPECT_EQ(*lonely.borrow(), 2);
}

// The state letter of one of this process's threads ('R' running, 'S' asleep, ...), '?' when it
// has ended.
char thread_state(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return '?';
  return text[name_end + 2];
}

TEST(Watch, ReadersShareTheLockAndWritersWaitForThem) {
  auto [tx, rx] = watch::channel<int>(1);
  auto first = rx.borrow();
  auto other_reader = rx;
  std::atomic<bool> second_read = false;
  std::thread reader([&] {
    auto guard = other_reader.borrow();  // not blocked by the first guard
    second_read = *guard == 1;
  });
  reader.join();
  EXPECT_TRUE(second_read);

  std::atomic<bool> written = false;
  std::atomic<pid_t> writer_id = 0;
  std::thread writer([&] {
    writer_id = gettid();
    tx.send(2);
    written = true;
  });
  // The writer has started and gone to sleep: nothing in send() sleeps but the wait for the lock.
  ASSERT_TRUE(
      test_support::eventually([&] { return writer_id != 0 && thread_state(writer_id) == 'S'; }));
  EXPECT_FALSE(written);  // held back by the guard
  EXPECT_EQ(*first, 1);
  { auto release = std::move(first); }
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(*rx.borrow(), 2);
}

}  // namespace
}  // namespace rt
