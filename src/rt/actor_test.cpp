/*
 * Drives actors from the test thread and compares what a requester gets back with what the actor
 * did on its own thread. The fixture runs actors on one arbiter and the sending side on another,
 * and run() blocks the test thread until a request has its answer. Handlers leave their trace in a
 * shared Journal, whose length or last entry tells a test how far the actor has got. A shared
 * Notify gate holds a handler suspended until the test, or another message, opens it. Tests about
 * ordering therefore wait for the journal or settle the executors first, and open the gate
 * afterwards.
 */
#include "rt/actor.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.hpp"
#include "rt/arbiter.hpp"
#include "rt/blocking.hpp"
#include "rt/notify.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace rt {
namespace {
namespace actor_test {

using namespace std::chrono_literals;
using test_support::block_on;
using test_support::Journal;

struct Add {
  int amount;
  using Reply = int;  // the new total
};
struct Total {
  using Reply = int;
};
struct Note {
  std::string text;
};
// Waits for the gate, then replies; takes the actor exclusively when asked.
struct WaitForGate {
  // Counter reads this flag; Timed takes the actor exclusively whatever it says.
  bool exclusive;
  using Reply = std::string;
};
struct OpenGate {};
struct Fail {
  using Reply = int;
};
struct FailLater {
  using Reply = int;
};
struct Stop {};
struct SelfPost {
  int count;
};
struct ThreadName {
  using Reply = std::string;
};
struct Echo {
  std::string text;
  using Reply = std::string;
};

// The mutable total is a plain int without a lock, because handlers run one at a time on the
// actor's thread. The journal and the gate are shared with the test.
class Counter : public Actor<Counter> {
 public:
  Counter(std::shared_ptr<Journal> journal, Notify gate)
      : journal_(std::move(journal)), gate_(std::move(gate)) {
    // Runs on the actor's thread, not on the one that called start(), so the first entry is "built
    // on actor-home".
    journal_->add("built on " + std::string(base::current_thread_name()));
  }

  void started(Context&) { journal_->add("started"); }
  void stopped(Context&) { journal_->add("stopped"); }

  int handle(Add add, Context&) {
    journal_->add("add " + std::to_string(add.amount));
    return total_ += add.amount;
  }
  int handle(Total, Context&) { return total_; }
  void handle(const Note& note, Context&) { journal_->add(note.text); }
  // The message is taken by value and the guard is a local, so both live in the coroutine frame
  // across the suspension. An engaged guard holds back the mailbox until the coroutine ends.
  Task<std::string> handle(WaitForGate message, Context& ctx) {
    std::optional<ExclusiveGuard> guard;
    if (message.exclusive) guard.emplace(ctx.exclusive());
    // Written after the guard is taken: a test that sees this entry knows the mailbox is already
    // held.
    journal_->add("waiting");
    co_await gate_.notified();
    journal_->add("gate passed");
    co_return "passed";
  }
  void handle(OpenGate, Context&) {
    journal_->add("open gate");
    gate_.notify_one();
  }
  int handle(Fail, Context&) { throw std::runtime_error("sync boom"); }
  Task<int> handle(FailLater, Context&) {
    // Suspends first, so the exception leaves a resumed continuation rather than the initial call,
    // which is the path Fail covers.
    co_await sleep(1ms);
    throw std::runtime_error("async boom");
  }
  void handle(Stop, Context& ctx) { ctx.stop(); }
  // Uses do_send because waiting for room here could not end: the thread that would empty the
  // mailbox is the one running this loop.
  void handle(SelfPost post, Context& ctx) {
    // Floods its own mailbox far beyond its capacity from inside a handler.
    for (int i = 0; i < post.count; ++i) ctx.address().do_send(Add{1});
  }
  std::string handle(ThreadName, Context&) { return std::string(base::current_thread_name()); }
  // A continuation that reads its message, taken by reference, after suspending.
  Task<std::string> handle(const Echo& echo, Context&) {
    // Forces a suspension, so the referenced message has to outlive the call that delivered it.
    co_await sleep(1ms);
    co_return echo.text;
  }

 private:
  std::shared_ptr<Journal> journal_;
  Notify gate_;
  int total_ = 0;
};

class ActorTest : public ::testing::Test {
 protected:
  Arbiter home_{"actor-home"};
  Arbiter caller_{"actor-caller"};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  // Copies share their waiters: a notify through this one releases a handler waiting on the
  // actor's copy.
  Notify gate_;

  // Passes the journal_ of this moment, so a test that wants a fresh journal must replace it
  // before calling.
  Addr<Counter> start_counter() { return start<Counter>(home_.executor(), journal_, gate_); }

  template <class T>
  T run(Task<T> task) {
    // The task runs on the caller_ thread while the test thread blocks. Calling this from the
    // caller_ thread would block the loop that has to run the task.
    return block_on(caller_.executor(), std::move(task));
  }

  // Returns once everything queued on `executor` before the call has run.
  static void settle(Executor executor) {
    // The empty task queues behind earlier work on a single-threaded loop. Its end shows that this
    // work had a turn, not that tasks which suspended have finished.
    block_on(std::move(executor), []() -> Task<void> { co_return; }());
  }
};

TEST_F(ActorTest, RepliesInMailboxOrderAcrossThreads) {
  auto counter = start_counter();
  counter.do_send(Add{1});
  counter.do_send(Note{"note"});
  // The reply is 1 + 2 = 3 just because the unanswered Add{1} was handled first; out of order it
  // would be 2.
  EXPECT_EQ(run(counter.send(Add{2})).value(), 3);
  EXPECT_EQ(run(counter.send(Total{})).value(), 3);
  EXPECT_TRUE(run(counter.send(Note{"void reply"})).has_value());
  EXPECT_EQ(run(counter.send(ThreadName{})).value(), "actor-home");
  // Total and ThreadName write no entry, so five requests and two posts leave no gaps here.
  EXPECT_EQ(journal_->entries(),
            (std::vector<std::string>{"built on actor-home", "started", "add 1", "note", "add 2",
                                      "void reply"}));
}

TEST_F(ActorTest, ManyThreadsSendingConcurrentlyLoseNothing) {
  auto counter = start_counter();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([counter] {
      for (int i = 0; i < 500; ++i) counter.do_send(Add{1});
    });
  }
  // With the senders joined, their messages are queued ahead of the Total that follows.
  for (auto& sender : senders) sender.join();
  // 4 threads times 500 messages give 2000. Since total_ is not atomic, handlers overlapping on
  // two threads could lose additions and show up here too.
  EXPECT_EQ(run(counter.send(Total{})).value(), 2000);
}

TEST_F(ActorTest, SelfDoSendOnAFullMailboxDoesNotDeadlock) {
  auto counter = start_counter();
  // Hold the actor so that its mailbox fills up, with the flooding message first in line.
  auto held = spawn(caller_.executor(), counter.send(WaitForGate{true}));
  // The three entries are "built on", "started" and "waiting"; from then on the exclusive guard
  // holds the mailbox.
  ASSERT_TRUE(
      test_support::eventually([&] { return journal_->entries().size() == 3; }));  // waiting
  counter.do_send(SelfPost{100});
  // Fills the remaining room. The amounts are 0, so however many fit, they leave the final total
  // alone.
  while (counter.try_send(Add{0}).has_value()) {
  }
  EXPECT_EQ(counter.try_send(Add{0}).error().message(), kMailboxFull);
  EXPECT_EQ(counter.try_send(Add{0}).error().kind(), base::ErrorKind::Full);
  // Unlike try_send, send waits for room instead of reporting a full mailbox.
  auto waits_for_room = spawn(caller_.executor(), counter.send(Add{0}));
  settle(caller_.executor());  // it has tried to queue
  EXPECT_FALSE(waits_for_room.is_finished());
  // Releases the guard: SelfPost now runs against a mailbox that is still full, and the waiting
  // sender gets its place once there is room.
  gate_.notify_one();
  EXPECT_EQ(run(held.join()).value().value(), "passed");
  EXPECT_TRUE(run(waits_for_room.join()).value().has_value());
  // SelfPost{100} adds 100 times 1 and the fillers add 0, so 100 means that no self-posted message
  // was dropped for lack of room.
  EXPECT_EQ(run(counter.send(Total{})).value(), 100);
}

TEST_F(ActorTest, ContinuationLetsOtherMessagesThroughAndStillReplies) {
  auto counter = start_counter();
  auto slow = spawn(caller_.executor(), counter.send(WaitForGate{false}));
  // The continuation is suspended at the gate; the actor goes on with its mailbox.
  EXPECT_EQ(run(counter.send(Add{5})).value(), 5);
  // The gate is still closed, so the answer to Add overtook the earlier request.
  EXPECT_FALSE(slow.is_finished());
  // 64 characters exceed the inline buffer of the usual std::string implementations, so the text
  // lies on the heap and a message released too early would be more likely to show.
  EXPECT_EQ(run(counter.send(Echo{std::string(64, 'e')})).value(), std::string(64, 'e'));
  // The gate is opened by another handler of the same actor, which can run only because the
  // suspended continuation does not hold the mailbox.
  EXPECT_TRUE(run(counter.send(OpenGate{})).has_value());
  EXPECT_EQ(run(slow.join()).value().value(), "passed");
  EXPECT_EQ(journal_->entries(),
            (std::vector<std::string>{"built on actor-home", "started", "waiting", "add 5",
                                      "open gate", "gate passed"}));
}

TEST_F(ActorTest, ExclusiveContinuationHoldsBackTheMailbox) {
  auto counter = start_counter();
  auto slow = spawn(caller_.executor(), counter.send(WaitForGate{true}));
  ASSERT_TRUE(
      test_support::eventually([&] { return journal_->entries().size() == 3; }));  // waiting
  auto add = spawn(caller_.executor(), counter.send(Add{1}));
  // The Add is queued (its sender has run), and the actor's thread has had its turn after that.
  settle(caller_.executor());
  // Gives the actor a turn in which it would handle the Add if the guard let it.
  settle(home_.executor());
  // A reply made in that turn would resume the sender here, so an add still unfinished afterwards
  // was held back, not merely slow to report.
  settle(caller_.executor());
  EXPECT_FALSE(add.is_finished());
  EXPECT_EQ(journal_->entries().back(), "waiting");
  gate_.notify_one();
  EXPECT_EQ(run(add.join()).value().value(), 1);
  EXPECT_EQ(run(slow.join()).value().value(), "passed");
  // "gate passed" comes before "add 1": the guard is released when the continuation ends, not when
  // it suspends.
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"built on actor-home", "started",
                                                           "waiting", "gate passed", "add 1"}));
}

TEST_F(ActorTest, RequestWhoseRequesterStoppedWaitingIsDroppedUnhandled) {
  auto counter = start_counter();
  auto held = spawn(caller_.executor(), counter.send(WaitForGate{true}));
  // Add{7} lies behind the exclusive continuation for longer than 10ms, so the requester gives up
  // while its message is still unhandled.
  auto given_up = run(timeout(counter.send(Add{7}), 10ms));
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error().message(), kTimedOut);
  counter.do_send(Add{1});  // a message without a requester is always handled
  gate_.notify_one();
  run(held.join());
  // 1 rather than 8: the abandoned Add{7} was skipped, while the posted Add{1} counted.
  EXPECT_EQ(run(counter.send(Total{})).value(), 1);
}

TEST_F(ActorTest, AHandlerExceptionReachesTheRequesterAndStopsTheActor) {
  auto& log = base::log::LogCapture::instance();
  struct Case {
    std::string name;
    // Builds the failing request from an address, so both cases go through the same checks
    // although their message types differ.
    std::function<Task<base::Result<int>>(const Addr<Counter>&)> fail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"handler", [](const Addr<Counter>& c) { return c.send(Fail{}); }, "sync boom"},
      {"continuation", [](const Addr<Counter>& c) { return c.send(FailLater{}); }, "async boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before start_counter(), which hands this journal to the actor. A fresh one keeps
    // the previous case's entries out of the comparison.
    journal_ = std::make_shared<Journal>();
    auto counter = start_counter();
    EXPECT_EQ(run(counter.send(Add{1})).value(), 1);
    auto failed = run(c.fail(counter));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "handler failed: " + c.error);
    EXPECT_EQ(failed.error().kind(), base::ErrorKind::Other);  // not a stopped actor
    // The requester may have its error before stopped() has run, so the journal is polled rather
    // than read once.
    ASSERT_TRUE(test_support::eventually([&] { return journal_->entries().back() == "stopped"; }));
    EXPECT_EQ(journal_->entries(),
              (std::vector<std::string>{"built on actor-home", "started", "add 1", "stopped"}));
    // The two error texts differ right after "failed: ", so a line logged by the first case cannot
    // satisfy the second.
    EXPECT_TRUE(log.contains("actor handler failed: " + c.error + "; stopping the actor"));
    EXPECT_EQ(run(counter.send(Add{1})).error().message(), kMailboxClosed);
  }
}

TEST_F(ActorTest, StopClosesTheMailboxFailsPendingRequestsAndRunsStoppedLast) {
  auto counter = start_counter();
  EXPECT_TRUE(counter.connected());
  // A continuation that is running when the actor stops, and a request queued behind the stop.
  auto running = spawn(caller_.executor(), counter.send(WaitForGate{false}));
  // Three entries: the first continuation is waiting without holding the mailbox, so the next
  // request can still start.
  ASSERT_TRUE(test_support::eventually([&] { return journal_->entries().size() == 3; }));
  auto held = spawn(caller_.executor(), counter.send(WaitForGate{true}));
  // The fourth entry is the second "waiting". The exclusive guard is now held, which keeps the
  // stop and the request after it in the queue.
  ASSERT_TRUE(test_support::eventually([&] { return journal_->entries().size() == 4; }));
  counter.do_send(Stop{});
  auto queued = spawn(caller_.executor(), counter.send(Add{1}));
  settle(caller_.executor());  // queued behind the stop
  gate_.notify_waiters();      // releases the exclusive one; the other is aborted by the stop

  auto queued_result = run(queued.join()).value();
  ASSERT_FALSE(queued_result.has_value());
  EXPECT_EQ(queued_result.error().message(), kStoppedBeforeReply);
  EXPECT_EQ(queued_result.error().kind(), base::ErrorKind::Closed);
  auto running_result = run(running.join()).value();
  // Both continuations are woken together, so this one may finish before the stop aborts it.
  // Either outcome is accepted.
  EXPECT_TRUE(running_result.has_value() ||
              running_result.error().message() == kStoppedBeforeReply);
  ASSERT_TRUE(test_support::eventually(
      [&] { return !journal_->entries().empty() && journal_->entries().back() == "stopped"; }));
  EXPECT_FALSE(counter.connected());

  // A send after the stop reports a closed mailbox, whereas the request queued earlier reported a
  // stop before its reply.
  auto after = run(counter.send(Add{1}));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), kMailboxClosed);
  EXPECT_EQ(after.error().kind(), base::ErrorKind::Closed);
  EXPECT_EQ(counter.try_send(Add{1}).error().message(), kMailboxClosed);
  counter.do_send(Add{1});  // dropped without a word
}

TEST_F(ActorTest, AddressesAreEqualByMailboxAndRecipientsEraseTheActorType) {
  auto first = start_counter();
  auto second = start_counter();
  Addr<Counter> copy = first;
  EXPECT_TRUE(copy == first);
  EXPECT_FALSE(first == second);

  // A recipient can be made by construction or through the address; both must compare equal when
  // they lead to the same mailbox.
  Recipient<Add> recipient(first);
  Recipient<Add> other = first.recipient<Add>();
  EXPECT_TRUE(recipient == other);
  EXPECT_FALSE(recipient == Recipient<Add>(second));
  EXPECT_EQ(run(recipient.send(Add{4})).value(), 4);
  recipient.do_send(Add{1});
  EXPECT_TRUE(recipient.try_send(Add{1}).has_value());
  // 4 + 1 + 1 = 6: send, do_send and try_send through the recipient all reached the first actor.
  EXPECT_EQ(run(first.send(Total{})).value(), 6);
  EXPECT_TRUE(recipient.connected());
}

// An actor with a small mailbox, built beforehand, using its context's tasks and timers.
struct Tick {};
struct Arm {
  Duration delay;
};
struct Disarm {};
// Whether the timer of the last Arm has ended.
struct LaterEnded {
  using Reply = bool;
};
struct Ticks {
  using Reply = int;
};
struct SpawnWork {
  using Reply = int;
};
struct WorkRunning {
  using Reply = bool;
};
// Runs a blocking job that waits for `release`, then sleeps.
struct StopDuringJob {
  std::shared_future<void> release;
};

// Clears the flag when the enclosing coroutine frame goes away, whether it ran to its end or was
// destroyed at a suspension. The flag must outlive that frame.
struct ClearOnExit {
  bool& flag;
  ~ClearOnExit() { flag = false; }
};

class Ticker : public Actor<Ticker> {
 public:
  static constexpr std::size_t mailbox_capacity = 2;

  explicit Ticker(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  void started(Context& ctx) {
    // The returned handle is dropped without ending the interval, which goes on until the actor
    // stops.
    ctx.run_interval(5ms, [](Ticker& self, Context&) { ++self.ticks_; });
  }
  void stopped(Context&) {
    // Records whether the work's frame was already gone when stopped() ran; the flag is cleared by
    // ClearOnExit.
    journal_->add(work_running_ ? "stopped with work running" : "stopped after work ended");
  }

  void handle(Arm arm, Context& ctx) {
    // Replaces the handle of an earlier Arm, which Disarm can then no longer reach.
    later_ = ctx.run_later(arm.delay, [](Ticker& self, Context&) { self.journal_->add("fired"); });
  }
  // Needs an Arm handled before it, since later_ is empty until then. The same holds for
  // LaterEnded.
  void handle(Disarm, Context&) { later_->abort(); }
  bool handle(LaterEnded, Context&) { return later_->is_finished(); }
  int handle(Ticks, Context&) { return ticks_; }
  int handle(SpawnWork, Context& ctx) {
    // Replies without waiting for the task, so the test has to poll WorkRunning to learn that it
    // has begun.
    ctx.spawn(work());
    return 0;
  }
  bool handle(WorkRunning, Context&) { return work_running_; }
  void handle(Stop, Context& ctx) { ctx.stop(); }
  Task<void> handle(StopDuringJob job, Context&) {
    work_running_ = true;
    ClearOnExit clear{work_running_};
    // The job runs on another thread and uses `this`, so the actor must stay alive until the job
    // returns.
    auto wait = [this, release = std::move(job.release)] {
      journal_->add("job started");
      // Blocks a real thread, which an abort cannot interrupt; the job ends when the test fulfils
      // the promise.
      release.wait();
    };
    co_await spawn_blocking(std::move(wait));
    co_await sleep(1h);  // the stop takes effect here
  }

 private:
  // Sleeps far longer than the test runs, so the flag is cleared by the stop destroying this frame
  // rather than by a normal end.
  Task<void> work() {
    work_running_ = true;
    ClearOnExit clear{work_running_};
    co_await sleep(1h);
  }

  std::shared_ptr<Journal> journal_;
  std::optional<AbortHandle> later_;
  int ticks_ = 0;
  bool work_running_ = false;
};

TEST_F(ActorTest, ContextTimersAndTasksEndWithTheActor) {
  auto ticker = start(home_.executor(), std::make_unique<Ticker>(journal_));
  EXPECT_TRUE(test_support::eventually([&] { return run(ticker.send(Ticks{})).value() >= 3; }));

  EXPECT_TRUE(run(ticker.send(Arm{1ms})).has_value());
  ASSERT_TRUE(test_support::eventually([&] { return !journal_->entries().empty(); }));
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{"fired"});
  // The 30ms leave time for the Disarm that follows to arrive before the timer falls due.
  EXPECT_TRUE(run(ticker.send(Arm{30ms})).has_value());
  EXPECT_TRUE(run(ticker.send(Disarm{})).has_value());
  // Once the aborted timer has ended, a call that fell due would be queued already: the next
  // request comes after it.
  ASSERT_TRUE(test_support::eventually([&] { return run(ticker.send(LaterEnded{})).value(); }));
  EXPECT_TRUE(run(ticker.send(Ticks{})).has_value());
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{"fired"});  // aborted: never fired

  EXPECT_TRUE(run(ticker.send(SpawnWork{})).has_value());
  // A spawned task starts later, on the actor's executor; stop once it is under way.
  EXPECT_TRUE(test_support::eventually([&] { return run(ticker.send(WorkRunning{})).value(); }));
  EXPECT_TRUE(run(ticker.send(Stop{})).has_value());
  // Two entries: the single "fired" and the one written by stopped().
  ASSERT_TRUE(test_support::eventually([&] { return journal_->entries().size() == 2; }));
  EXPECT_EQ(journal_->entries().back(), "stopped after work ended");
  EXPECT_EQ(ticker.try_send(Ticks{}).error().message(), kMailboxClosed);
}

struct ArmLater {
  Duration delay;
};
struct ArmEvery {
  Duration period;
};
// Does nothing; its reply shows that whatever was queued before it has been dealt with.
struct Settle {};

// Timer callbacks beside an exclusive continuation.
class Timed : public Actor<Timed> {
 public:
  Timed(std::shared_ptr<Journal> journal, Notify gate, std::shared_ptr<AbortHandle*> timer)
      : journal_(std::move(journal)), gate_(std::move(gate)), timer_(std::move(timer)) {}

  Task<std::string> handle(WaitForGate, Context& ctx) {
    ExclusiveGuard guard = ctx.exclusive();
    journal_->add("waiting");
    co_await gate_.notified();
    journal_->add("gate passed");
    co_return "passed";
  }
  void handle(ArmLater arm, Context& ctx) { armed(ctx.run_later(arm.delay, tick)); }
  void handle(ArmEvery arm, Context& ctx) { armed(ctx.run_interval(arm.period, tick)); }
  void handle(Settle, Context&) {}

 private:
  static void tick(Timed& self, Context&) { self.journal_->add("tick"); }
  // The handle is stored first, because the published pointer refers to the member. It is valid
  // while the actor lives and its handle_ stays engaged.
  void armed(AbortHandle handle) {
    handle_ = std::move(handle);
    *timer_ = &*handle_;
  }

  std::shared_ptr<Journal> journal_;
  Notify gate_;
  std::shared_ptr<AbortHandle*> timer_;
  std::optional<AbortHandle> handle_;
};

TEST_F(ActorTest, TimerCallbacksWaitForAnExclusiveContinuationLikeMessages) {
  // Time moves only through advance(), so deadlines fall on exact multiples of 10ms after arming.
  test_support::PausedClock clock;
  auto timer = std::make_shared<AbortHandle*>(nullptr);

  struct Case {
    std::string name;
    bool interval;
    // Timer periods that pass while the continuation holds the mailbox.
    int periods_held;
    bool abort_while_held;
    std::vector<std::string> after_release;
  };
  const std::vector<Case> cases = {
      {"run_later falls due", false, 1, false, {"waiting", "gate passed", "tick"}},
      {"run_later aborted after falling due", false, 1, true, {"waiting", "gate passed"}},
      // Two ticks fall due while held: one waits in the mailbox, the other is skipped.
      {"run_interval ticks", true, 2, false, {"waiting", "gate passed", "tick"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = std::make_shared<Journal>();
    auto actor = start<Timed>(home_.executor(), journal_, gate_, timer);
    // Equals the actor's own time when it arms the timer, since the clock stands still in between.
    const Instant armed = now();
    if (c.interval) {
      ASSERT_TRUE(run(actor.send(ArmEvery{10ms})).has_value());
    } else {
      ASSERT_TRUE(run(actor.send(ArmLater{10ms})).has_value());
    }
    auto held = spawn(caller_.executor(), actor.send(WaitForGate{}));
    ASSERT_TRUE(test_support::eventually([&] { return !journal_->entries().empty(); }));
    for (int period = 1; period <= c.periods_held; ++period) {
      // Waits until the timer is registered for this deadline before moving the clock. With two
      // periods held, the deadlines are armed + 10ms and armed + 20ms.
      ASSERT_TRUE(clock.wait_for_deadline(armed + period * 10ms));
      clock.advance(10ms);
    }
    // Proof that the last tick fell due: a run_later's task ends once its call is queued, an
    // interval is armed for its next tick.
    if (c.interval) {
      ASSERT_TRUE(clock.wait_for_deadline(armed + (c.periods_held + 1) * 10ms));
    } else {
      ASSERT_TRUE(test_support::eventually([&] { return (*timer)->is_finished(); }));
    }
    EXPECT_EQ(journal_->entries(), std::vector<std::string>{"waiting"});
    // The timer's call is already queued at this point, and the abort must still keep it from
    // running.
    if (c.abort_while_held) (*timer)->abort();
    gate_.notify_one();
    EXPECT_EQ(run(held.join()).value().value(), "passed");
    // Queued behind a tick that was held back, so its reply means that the tick, if not aborted,
    // is in the journal.
    EXPECT_TRUE(run(actor.send(Settle{})).has_value());
    EXPECT_EQ(journal_->entries(), c.after_release);
    if (c.interval) {
      // Ticking goes on a period after the last one that fell due.
      ASSERT_TRUE(clock.wait_for_deadline(armed + (c.periods_held + 1) * 10ms));
      clock.advance(10ms);
      // The clock now stands at armed + 30ms. A deadline at armed + 40ms shows that the tick due
      // at 30ms was issued, so the Settle after it comes later in the mailbox.
      ASSERT_TRUE(clock.wait_for_deadline(armed + (c.periods_held + 2) * 10ms));
      EXPECT_TRUE(run(actor.send(Settle{})).has_value());
      EXPECT_EQ(journal_->entries().back(), "tick");
      // Three entries after the release plus this one tick make four; the tick skipped while held
      // is not made up for.
      EXPECT_EQ(journal_->entries().size(), c.after_release.size() + 1);
      (*timer)->abort();
    }
  }
}

TEST_F(ActorTest, AStopWaitsForTheBlockingJobOfAContinuationBeforeStopped) {
  auto ticker = start(home_.executor(), std::make_unique<Ticker>(journal_));
  std::promise<void> release;
  auto stopping =
      spawn(caller_.executor(), ticker.send(StopDuringJob{release.get_future().share()}));
  // The job may refer to the continuation's frame: the stop waits for it.
  ASSERT_TRUE(test_support::eventually([&] { return !journal_->entries().empty(); }));
  // Handled at once, since the continuation waiting for the job does not hold the mailbox.
  ticker.do_send(Stop{});
  ASSERT_TRUE(test_support::eventually([&] { return !ticker.connected(); }));
  // Two turns of the actor's executor: the first ends the turn that stopped the actor and posted
  // the abort, the second comes after the abort.
  for (int turn = 0; turn < 2; ++turn)
    block_on(home_.executor(), []() -> Task<void> { co_return; }());
  // No "stopped" entry yet, although the mailbox is closed and the abort has had its turn: the job
  // is still blocked.
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{"job started"});
  release.set_value();
  // The job ended normally, but the continuation was aborted before it could reply, so the
  // requester gets an error.
  EXPECT_EQ(run(stopping.join()).value().error().message(), kStoppedBeforeReply);
  ASSERT_TRUE(test_support::eventually([&] { return journal_->entries().size() == 2; }));
  EXPECT_EQ(journal_->entries().back(), "stopped after work ended");
}

TEST_F(ActorTest, DestroyingTheExecutorClosesTheMailbox) {
  std::optional<Addr<Counter>> counter;
  std::optional<JoinHandle<base::Result<std::string>>> waiting;
  {
    // Leaving this scope stops the loop and joins its thread while the continuation is still
    // suspended. The address and the join handle are declared outside to be checked afterwards.
    Arbiter short_lived;
    counter = start<Counter>(short_lived.executor(), journal_, gate_);
    EXPECT_EQ(run(counter->send(Add{1})).value(), 1);
    waiting = spawn(caller_.executor(), counter->send(WaitForGate{false}));
    // The four entries are "built on", "started", "add 1" and "waiting".
    ASSERT_TRUE(test_support::eventually([&] { return journal_->entries().size() == 4; }));
  }
  EXPECT_FALSE(counter->connected());
  // The pending request ends with an error instead of waiting for a loop that no longer exists.
  EXPECT_EQ(run(waiting->join()).value().error().message(), kStoppedBeforeReply);
  EXPECT_EQ(run(counter->send(Add{1})).error().message(), kMailboxClosed);
}

}  // namespace actor_test
}  // namespace
}  // namespace rt
