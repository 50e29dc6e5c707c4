/*
 * Checks wait_for_acks by running it on a second thread while the test plays the acknowledging
 * actors and moves a paused clock by hand. Each case first waits until the deadline is armed, then
 * acts on the senders, and only then advances time if the case calls for it.
 */
#include "tessarin/actor/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"

namespace {
namespace registry_test {

using namespace std::chrono_literals;
using tessarin::actor::Ack;
using Sender = rt::oneshot::Sender<std::monostate>;

// The bounded wait of the shutdown on a paused clock: it ends with the last acknowledgement or
// dropped sender, or when the deadline passes, and never before.
TEST(WaitForAcks, EndsWithTheAcknowledgementsOrTheDeadline) {
  enum class Step { SendBoth, DropBoth, SendOneDropOne, SendOneOnly, SendNone };
  struct Case {
    const char* name;
    Step step;
    bool needs_deadline;
  };
  const Case cases[] = {
      {"both acknowledge", Step::SendBoth, false},
      {"both senders dropped", Step::DropBoth, false},
      {"one acknowledges, the other actor has stopped", Step::SendOneDropOne, false},
      {"the session never answers", Step::SendOneOnly, true},
      {"nobody answers", Step::SendNone, true},
  };
  rt::test_support::PausedClock clock;
  rt::Arbiter timer("registry-test-timer");
  for (const auto& c : cases) {
    std::vector<Sender> senders;
    std::vector<Ack> acks;
    for (int i = 0; i < 2; ++i) {
      auto [tx, rx] = rt::oneshot::channel<std::monostate>();
      senders.push_back(std::move(tx));
      acks.push_back(std::move(rx));
    }
    // Counted per case, so the checks below are relative to whatever already sleeps on the clock.
    std::size_t sleepers = clock.sleepers();
    std::optional<std::thread> waiting;
    // Atomic because the waiting thread writes it while the test thread reads it.
    std::atomic<bool> done = false;
    waiting.emplace([&] {
      tessarin::actor::wait_for_acks(timer.executor(), std::move(acks), 10s);
      done = true;
    });
    // Without this, the clock could advance before the deadline is armed, and the deadline would
    // then lie too far ahead.
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 1)) << c.name;
    switch (c.step) {
      case Step::SendBoth:
        for (auto& tx : senders) tx.send({});
        break;
      case Step::DropBoth:
        senders.clear();
        break;
      case Step::SendOneDropOne:
        senders[0].send({});
        senders.pop_back();
        break;
      case Step::SendOneOnly:
        // The second sender stays alive in the vector, so its channel remains open and only the
        // deadline can end the wait.
        senders[0].send({});
        break;
      case Step::SendNone:
        break;
    }
    if (c.needs_deadline) {
      // 9 s of the 10 s limit leave the wait pending; the further 1 s completes it.
      clock.advance(9s);
      // Still waiting: the deadline is armed as long as the wait lasts.
      EXPECT_EQ(clock.sleepers(), sleepers + 1) << c.name;
      EXPECT_FALSE(done) << c.name;
      clock.advance(1s);
    }
    // In the cases without a deadline the clock has not moved, so a wait that depended on it would
    // hang here.
    waiting->join();
    EXPECT_TRUE(done) << c.name;
  }
}

}  // namespace registry_test
}  // namespace
