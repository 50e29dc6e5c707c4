#include "tessarin_session/actor/owner_lock.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/sends_test_support.hpp"
#include "tessarin_session/actor/test_support.hpp"

namespace tessarin_session::actor {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using tessarin_core::runtime_fs::FileLock;
using tessarin_proto::test_support::chat;
using tessarin_proto::test_support::tracked;
using tessarin_proto::transport::OutboundItem;
using tessarin_proto::transport::TrackedSend;
using tessarin_proto::transport::XmppSender;
using Failed = test_support::SessionRecord::Failed;

constexpr std::string_view kTarget = "tessarin_session::actor";
constexpr std::string_view kDetachedLine =
    "xmpp owner task: detached while waiting for io.lock; exiting (no lock held, nothing to "
    "persist)";
constexpr std::string_view kLogoutLine =
    "xmpp owner task: logout while waiting for io.lock; exiting";

// "stanza:<body>" or "nonza:<name>" for each buffered item.
std::vector<std::string> describe(const std::deque<OutboundItem>& items) {
  std::vector<std::string> out;
  for (const OutboundItem& item : items) {
    if (const auto* stanza = std::get_if<OutboundItem::Stanza>(&item.value)) {
      out.push_back("stanza:" + stanza->stanza.child_text("body", xmpp::ns::kClient).value_or(""));
    } else if (const auto* nonza = std::get_if<OutboundItem::Nonza>(&item.value)) {
      out.push_back("nonza:" + nonza->element.name());
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// The owner task's waits run on a paused clock: each test moves the time itself.
class OwnerLockTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_CACHE_HOME", dir_.path().string()); }

  template <class T>
  T run(rt::Task<T> task, rt::Duration limit = 20s) {
    return rt::test_support::block_on(thread_.loop.executor(), std::move(task), limit);
  }

  // io.lock held through an open file description of its own, as the push helper holds it.
  FileLock hold_io_lock() {
    auto held = FileLock::acquire(tessarin_core::paths::io_lock_path(), LOCK_EX | LOCK_NB);
    if (!held) throw std::runtime_error(held.error().to_string());
    return std::move(*held);
  }

  rt::JoinHandle<std::optional<OwnerLock>> start(rt::mpsc::Receiver<OutboundItem>& outbound,
                                                 bool previous_owner_tearing_down = false) {
    return rt::spawn(thread_.loop.executor(),
                     acquire_owner_io_lock(outbound, thread_.owner_exit, thread_.session.link,
                                           previous_owner_tearing_down));
  }

  std::optional<OwnerLock> finish(rt::JoinHandle<std::optional<OwnerLock>>& task) {
    auto ended = run(task.join());
    if (!ended) throw std::runtime_error(ended.error().message());
    return std::move(*ended);
  }

  // Once the task has ended: whether it signalled owner_exit.
  bool owner_exit_signalled() { return thread_.owner_exit.try_notified(); }

  // Once the owner task is armed to wake at `at`, moves the clock there.
  void pass_to(rt::Instant at) {
    ASSERT_TRUE(clock_.wait_for_deadline(at));
    clock_.advance_to(at);
  }

  // Returns when the stand-in session has handled everything sent to it so far.
  void settle_session() {
    ASSERT_TRUE(run(thread_.session.address.send(test_support::SettleSession{})));
  }

  std::size_t lines_with(std::string_view text) const {
    return std::ranges::count_if(log_.lines(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

  bool waiting_logged(std::string_view holder) {
    return rt::test_support::eventually([&] {
      return log_.contains(
          Level::Info, kTarget,
          "xmpp owner task: waiting for io.lock (held by " + std::string(holder) + ")");
    });
  }

  rt::test_support::PausedClock clock_;
  tessarin_core::test_support::TempDir dir_;
  tessarin_core::test_support::ScopedEnv env_;
  base::log::ScopedLogCapture log_;
  test_support::SessionThread thread_;
};

TEST_F(OwnerLockTest, AFreeLockIsTakenAtTheFirstAttemptWithoutWaiting) {
  auto [sender, outbound] = XmppSender::channel();
  const rt::Instant started = rt::now();
  auto task = start(outbound);
  std::optional<OwnerLock> owned = finish(task);
  ASSERT_TRUE(owned);
  EXPECT_EQ(rt::now(), started);  // no poll interval waited
  EXPECT_TRUE(owned->early.empty());
  EXPECT_EQ(lines_with("waiting for io.lock"), 0u);
  EXPECT_TRUE(log_.contains(Level::Debug, kTarget, "xmpp owner task: io.lock acquired"));
  // The intent to connect was marked before the attempt, and the lock is really held.
  EXPECT_TRUE(std::filesystem::exists(tessarin_core::paths::connect_intent_path()));
  auto other = FileLock::try_acquire_blocking(tessarin_core::paths::io_lock_path());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  // The queue still belongs to the owner.
  EXPECT_TRUE(sender.send_stanza(chat("later")));
  EXPECT_FALSE(owner_exit_signalled());
  EXPECT_TRUE(thread_.session.record->poisons().empty());
}

TEST_F(OwnerLockTest, OutboundItemsDuringTheWaitAreKeptInOrderAndEachTriggersAnAttempt) {
  auto [sender, outbound] = XmppSender::channel();
  std::optional<FileLock> helper = hold_io_lock();
  const rt::Instant started = rt::now();
  auto task = start(outbound);
  ASSERT_TRUE(waiting_logged("push helper"));
  // Attempts at 0, 100, 300, 700 and 1500 ms; past them the poll interval is 1 s.
  for (rt::Duration at : {100ms, 300ms, 700ms, 1500ms}) pass_to(started + at);
  ASSERT_TRUE(clock_.wait_for_deadline(started + 2500ms));
  // Each item is taken at once and followed by an attempt and a new full interval: the wait
  // re-armed from a later time proves the item was taken.
  rt::Instant at = rt::now();
  auto queue_then_see_taken = [&](const std::function<base::Result<void>()>& queue) {
    at += 10ms;
    clock_.advance_to(at);
    ASSERT_TRUE(queue());
    ASSERT_TRUE(clock_.wait_for_deadline(at + 1s));
  };
  queue_then_see_taken([&] { return sender.send_tracked_stanza(chat("one"), tracked("m1")); });
  queue_then_see_taken([&] { return sender.send_nonza(xmpp::Element("r", "urn:xmpp:sm:3")); });
  queue_then_see_taken([&] { return sender.send_stanza(chat("two")); });
  ASSERT_FALSE(task.is_finished());

  // The helper lets go; the next item is followed by an attempt at once, not after the
  // interval.
  helper.reset();
  const rt::Instant queued = rt::now();
  ASSERT_TRUE(sender.send_stanza(chat("three")));
  std::optional<OwnerLock> owned = finish(task);
  EXPECT_EQ(rt::now(), queued);
  ASSERT_TRUE(owned);
  EXPECT_EQ(describe(owned->early),
            (std::vector<std::string>{"stanza:one", "nonza:r", "stanza:two", "stanza:three"}));
  EXPECT_EQ(lines_with("waiting for io.lock"), 1u);
  EXPECT_FALSE(owner_exit_signalled());
  EXPECT_TRUE(thread_.session.record->failed().empty());
}

TEST_F(OwnerLockTest, PersistSmIsAnsweredAtOnceAndTheWaitGoesOn) {
  auto [sender, outbound] = XmppSender::channel();
  FileLock helper = hold_io_lock();
  const rt::Instant started = rt::now();
  auto task = start(outbound, /*previous_owner_tearing_down=*/true);
  ASSERT_TRUE(waiting_logged("previous connection owner (teardown in progress)"));

  auto [reply, replied] = rt::oneshot::channel<std::monostate>();
  ASSERT_TRUE(sender.persist_sm(std::move(reply)));
  EXPECT_TRUE(replied.blocking_receive_for(2s));
  // A requester that stopped waiting is no concern either.
  auto [gone, closed] = rt::oneshot::channel<std::monostate>();
  closed.close();
  clock_.advance(10ms);
  ASSERT_TRUE(sender.persist_sm(std::move(gone)));
  // Taken, and the wait goes on with a fresh first interval.
  ASSERT_TRUE(clock_.wait_for_deadline(started + 10ms + 100ms));
  EXPECT_FALSE(task.is_finished());

  ASSERT_TRUE(sender.detach());
  EXPECT_FALSE(finish(task));
  EXPECT_TRUE(log_.contains(Level::Debug, kTarget, kDetachedLine));
  EXPECT_TRUE(owner_exit_signalled());
  EXPECT_TRUE(thread_.session.record->poisons().empty());
}

TEST_F(OwnerLockTest, DetachLogoutOrAClosedQueueEndTheWaitAndReportTrackedStanzas) {
  struct Case {
    std::string name;
    // Ends the wait through the sender; none: the session drops its sender.
    std::function<base::Result<void>(const XmppSender&)> end;
    std::string_view line;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"detach", &XmppSender::detach, kDetachedLine, "detached while waiting for io.lock"},
      {"logout", &XmppSender::logout, kLogoutLine, "logout while waiting for io.lock"},
      {"closed queue", nullptr, kDetachedLine, "outbound queue closed while waiting for io.lock"},
  };
  FileLock helper = hold_io_lock();
  std::vector<Failed> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.restart();
    auto [first_sender, outbound] = XmppSender::channel();
    std::optional<XmppSender> sender(std::move(first_sender));
    auto task = start(outbound);
    ASSERT_TRUE(waiting_logged("push helper"));
    ASSERT_TRUE(sender->send_tracked_stanza(chat("early"), tracked(c.name + "-early")));
    ASSERT_TRUE(sender->send_stanza(chat("untracked")));
    const std::string error = "xmpp owner task ended before sending: " + c.why;
    expected.push_back({c.name + "-early", error});
    if (c.end) {
      ASSERT_TRUE(c.end(*sender));
      // Queued behind the end, so never written either.
      ASSERT_TRUE(sender->send_tracked_stanza(chat("behind"), tracked(c.name + "-behind")));
      expected.push_back({c.name + "-behind", error});
    } else {
      sender.reset();
    }

    EXPECT_FALSE(finish(task));
    EXPECT_TRUE(log_.contains(Level::Debug, kTarget, c.line));
    EXPECT_TRUE(owner_exit_signalled());
    EXPECT_TRUE(rt::test_support::eventually(
        [&] { return thread_.session.record->failed().size() >= expected.size(); }, 5s));
    EXPECT_EQ(thread_.session.record->failed(), expected);
    // The owner is gone for the senders.
    if (sender) {
      EXPECT_FALSE(sender->send_stanza(chat("after")));
    }
  }
  EXPECT_TRUE(thread_.session.record->poisons().empty());
}

TEST_F(OwnerLockTest, ALockErrorPoisonsTheConnectionAtOnce) {
  // A cache directory that cannot be made: its place is taken by a file.
  tessarin_core::test_support::write_text(dir_ / "file", "x");
  env_.set("XDG_CACHE_HOME", (dir_ / "file").string());
  auto [sender, outbound] = XmppSender::channel();
  auto task = start(outbound);
  EXPECT_FALSE(finish(task));
  EXPECT_TRUE(owner_exit_signalled());
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return !thread_.session.record->poisons().empty(); }, 5s));
  const std::string reason = thread_.session.record->poisons().front();
  EXPECT_TRUE(reason.starts_with("io.lock acquire error: ")) << reason;
  EXPECT_TRUE(
      log_.contains(Level::Error, kTarget, "xmpp owner task: " + reason + "; aborting connect"));
  EXPECT_FALSE(sender.send_stanza(chat("after")));
}

rt::Task<void> finishes() {
  co_return;
}
rt::Task<void> panics() {
  co_await rt::sleep(0ms);
  throw std::runtime_error("boom");
}
rt::Task<void> waits_for_ever() {
  co_await rt::sleep(1h);
}

TEST_F(OwnerLockTest, TheMonitorTellsHowTheOwnerTaskEnded) {
  // Finished: nothing at all.
  run(monitor_owner_task(rt::spawn(thread_.loop.executor(), finishes()), thread_.session.link));
  EXPECT_EQ(lines_with("xmpp owner task"), 0u);

  // Panicked: an error line and the connection poisoned.
  run(monitor_owner_task(rt::spawn(thread_.loop.executor(), panics()), thread_.session.link));
  EXPECT_TRUE(log_.contains(Level::Error, kTarget, "xmpp owner task panicked: boom"));
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return !thread_.session.record->poisons().empty(); }, 5s));
  EXPECT_EQ(thread_.session.record->poisons(),
            std::vector<std::string>{"xmpp owner task panicked"});

  // Aborted: a debug line, nothing sent.
  auto aborted = rt::spawn(thread_.loop.executor(), waits_for_ever());
  aborted.abort();
  run(monitor_owner_task(aborted, thread_.session.link));
  EXPECT_TRUE(log_.contains(Level::Debug, kTarget,
                            "xmpp owner task ended (cancelled): task was cancelled"));
  settle_session();
  EXPECT_EQ(thread_.session.record->poisons().size(), 1u);
}

// The teardown of the next connection aborts an owner that still waits: that is a
// cancellation, which the monitor only logs, not a panic that would poison the new connection.
TEST_F(OwnerLockTest, AnAbortDuringTheWaitIsACancellation) {
  FileLock held = hold_io_lock();
  auto [sender, outbound] = XmppSender::channel();
  const rt::Instant started = rt::now();
  auto task = start(outbound);
  ASSERT_TRUE(waiting_logged("push helper"));
  ASSERT_TRUE(clock_.wait_for_deadline(started + 100ms));  // inside the first poll interval
  clock_.advance(50ms);
  task.abort();
  auto ended = run(task.join());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled()) << ended.error().message();
}

TEST_F(OwnerLockTest, TheTeardownGivesAPreviousOwnerThreeSecondsToDetach) {
  {
    auto [previous, outbound] = XmppSender::channel();
    auto old_owner = rt::spawn(thread_.loop.executor(), waits_for_ever());
    const rt::Instant started = rt::now();
    auto teardown = rt::spawn(thread_.loop.executor(),
                              teardown_previous_owner(previous, old_owner.abort_handle()));
    ASSERT_TRUE(clock_.wait_for_deadline(started + 3s));
    auto item = outbound.try_receive();
    ASSERT_TRUE(item);
    EXPECT_TRUE(std::holds_alternative<OutboundItem::Detach>(item->value));
    // A moment before the three seconds are up, the old owner still runs.
    clock_.advance(3s - 1ms);
    EXPECT_FALSE(old_owner.is_finished());
    clock_.advance(1ms);
    EXPECT_TRUE(run(teardown.join()));
    EXPECT_EQ(rt::now() - started, 3s);
    auto ended = run(old_owner.join());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is_cancelled());
  }
  {
    // Without a sender (or with one whose task is gone) nothing is waited for.
    auto old_owner = rt::spawn(thread_.loop.executor(), waits_for_ever());
    const rt::Instant started = rt::now();
    run(teardown_previous_owner(std::nullopt, old_owner.abort_handle()));
    EXPECT_EQ(rt::now(), started);
    auto ended = run(old_owner.join());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is_cancelled());
  }
}

}  // namespace
}  // namespace tessarin_session::actor
