/*
 * Exercises the event bus end to end against real actors running on an rt executor: one-shot
 * waiters, both ways of reaching subscribers, the waiters-only publish, shutdown and the receipt
 * helpers. A fixture starts a fresh bus for each test and keeps a raw pointer to it, so that list
 * sizes can be read on the bus's own executor. Subscriber actors write what they receive into one
 * shared journal, and the tests compare its entries. Because handlers run asynchronously, a test
 * either awaits a reply or polls with eventually before it checks the journal.
 */
#include "tessarin_proto/events/bus.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/test_support.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_proto::events {
namespace {

using namespace std::chrono_literals;
using rt::test_support::block_on;
using rt::test_support::eventually;
using rt::test_support::Journal;

AppEvent contact(std::string jid) {
  return AppEvent{ContactAdded{std::move(jid)}};
}

// Throws std::bad_variant_access for any other payload, so a Recorder may only be sent
// ContactAdded events.
std::string jid_of(const AppEvent& event) {
  return std::get<ContactAdded>(event.payload).jid;
}

struct StopNow {};

// Notes "<name>:<jid>" for each event; with a gate, notes "<name>:done" once the gate opens.
class Recorder : public rt::Actor<Recorder> {
 public:
  Recorder(std::string name, std::shared_ptr<Journal> journal, std::optional<rt::Notify> gate)
      : name_(std::move(name)), journal_(std::move(journal)), gate_(std::move(gate)) {}

  // The event is noted before the gate is awaited, so the journal shows a delivery that has begun
  // but not finished. The fan-out, which awaits the reply, stays on this subscriber until the gate
  // opens.
  rt::Task<void> handle(EventReceived m, Context&) {
    journal_->add(name_ + ":" + jid_of(*m.event));
    if (!gate_) co_return;
    co_await gate_->notified();
    journal_->add(name_ + ":done");
  }
  void handle(StopNow, Context& ctx) { ctx.stop(); }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  std::optional<rt::Notify> gate_;
};

// Its exception comes back to the fan-out as an error other than Closed, which takes the logging
// branch instead of the removal branch.
class Failing : public rt::Actor<Failing> {
 public:
  void handle(EventReceived, Context&) { throw std::runtime_error("subscriber broke"); }
};

class EventBusTest : public ::testing::Test {
 protected:
  // Started from a bus built here, so that the test can read its state.
  static rt::Addr<EventBus> start_bus(const rt::Arbiter& system, EventBus*& state) {
    auto bus = std::make_unique<EventBus>();
    // The pointer must be taken before the move hands ownership to the started actor. It is only
    // usable while that actor exists.
    state = bus.get();
    return rt::start(system.executor(), std::move(bus));
  }

  rt::Addr<Recorder> recorder(std::string name, std::optional<rt::Notify> gate = {}) {
    return rt::start<Recorder>(system_.executor(), std::move(name), journal_, std::move(gate));
  }

  template <class R>
  void subscribe(const rt::Addr<R>& subscriber) {
    ASSERT_TRUE(block_on(system_.executor(), bus_.send(SubscribeEvents<R>{subscriber})));
  }

  // Read on the bus's thread, between its messages.
  std::size_t subscriber_count() {
    // The pointer is passed as a parameter instead of being captured: parameters are copied into
    // the coroutine frame, while captures would live in the lambda object and tie the task to its
    // lifetime.
    return block_on(system_.executor(), [](EventBus* bus) -> rt::Task<std::size_t> {
      co_return bus->subscriber_count();
    }(bus_state_));
  }
  std::size_t waiter_count() {
    return block_on(system_.executor(), [](EventBus* bus) -> rt::Task<std::size_t> {
      co_return bus->waiter_count();
    }(bus_state_));
  }

  bool to_waiters(AppEvent event) {
    auto taken =
        block_on(system_.executor(), bus_.send(PublishEventToWaiters::from(std::move(event))));
    // Checks that a reply arrived at all, not what it says; a missing reply is then reported to
    // the caller as false.
    EXPECT_TRUE(taken);
    return taken.value_or(false);
  }

  // A waiter for ContactAdded events whose JID begins with `prefix`, counting its calls.
  rt::Task<std::optional<SharedEvent>> wait_for(std::string prefix, rt::Duration limit = 20s,
                                                std::shared_ptr<std::atomic<int>> calls = {}) {
    // await_event is a plain function that queues the registration before it returns its task. The
    // waiter is therefore in the bus's mailbox ahead of anything the test sends next, even if the
    // returned task is awaited much later.
    return await_event(
        bus_,
        [prefix = std::move(prefix), calls](const AppEvent& event) {
          // Atomic because the predicate runs on the bus's thread while the test thread reads the
          // count.
          if (calls) ++*calls;
          const auto* added = std::get_if<ContactAdded>(&event.payload);
          return added && added->jid.starts_with(prefix);
        },
        limit);
  }

  std::optional<SharedEvent> wait(rt::Task<std::optional<SharedEvent>> waiter) {
    return block_on(system_.executor(), std::move(waiter));
  }

  rt::Arbiter system_{"xmpp-system"};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  // Must stay declared before bus_: members are initialised in declaration order, and start_bus
  // writes this pointer while bus_ is being initialised. Declared after it, the nullptr
  // initialiser would overwrite the stored address.
  EventBus* bus_state_ = nullptr;
  rt::Addr<EventBus> bus_ = start_bus(system_, bus_state_);
};

// The prefixes "a" and "a@" both accept "a@x" while "b" does not, so one publish resolves two
// waiters and leaves one. Comparing the raw pointers proves that the event was shared and not
// copied.
TEST_F(EventBusTest, EveryAcceptingWaiterGetsTheSameEventOnceAndOthersStay) {
  auto first = wait_for("a");
  auto second = wait_for("a@");
  auto third = wait_for("b");
  auto published = share_event(contact("a@x"));
  bus_.do_send(PublishEvent{published});

  auto got_first = wait(std::move(first));
  auto got_second = wait(std::move(second));
  ASSERT_TRUE(got_first && got_second);
  EXPECT_EQ(got_first->get(), published.get());
  EXPECT_EQ(got_second->get(), published.get());
  EXPECT_EQ(waiter_count(), 1u);

  // The remaining waiter takes a later event; there is no replay of earlier ones.
  auto late = wait_for("a");
  bus_.do_send(PublishEvent::from(contact("b@x")));
  bus_.do_send(PublishEvent::from(contact("a@y")));
  auto got_third = wait(std::move(third));
  auto got_late = wait(std::move(late));
  ASSERT_TRUE(got_third && got_late);
  EXPECT_EQ(jid_of(**got_third), "b@x");
  EXPECT_EQ(jid_of(**got_late), "a@y");
  EXPECT_EQ(waiter_count(), 0u);
}

TEST_F(EventBusTest, WaiterWhoseCallerGaveUpIsDroppedWithoutAskingItsPredicate) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The 1 ms limit passes with no event published, which ends the task and its receiver. The bus
  // isn't told, so the entry is still counted until the next resolution finds its sender closed.
  EXPECT_FALSE(wait(wait_for("a", 1ms, calls)));
  EXPECT_EQ(waiter_count(), 1u);

  EXPECT_FALSE(to_waiters(contact("a@x")));
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(waiter_count(), 0u);
}

TEST_F(EventBusTest, EventsForWaitersOnlyNeverReachSubscribers) {
  auto sub = recorder("s");
  subscribe(sub);
  auto waiter = wait_for("a");
  EXPECT_TRUE(to_waiters(contact("a@x")));
  // The first event used up the only waiter, so the second finds none and the reply is false.
  EXPECT_FALSE(to_waiters(contact("a@y")));
  ASSERT_TRUE(wait(std::move(waiter)));

  // A queued publish with a reply shows the mailbox is in order: nothing came before it.
  ASSERT_TRUE(block_on(system_.executor(), bus_.send(PublishEventQueued::from(contact("q@x")))));
  ASSERT_TRUE(eventually([&] { return !journal_->entries().empty(); }));
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{"s:q@x"});
}

TEST_F(EventBusTest, FanOutVisitsSubscribersInOrderEachAfterThePreviousFinished) {
  rt::Notify gate;
  auto first = recorder("first", gate);
  auto second = recorder("second");
  subscribe(first);
  subscribe(second);
  // Subscribing twice adds a second entry, since the bus doesn't look for duplicates; each event
  // then visits this actor twice.
  subscribe(first);

  bus_.do_send(PublishEvent::from(contact("a@x")));
  ASSERT_TRUE(eventually([&] { return !journal_->entries().empty(); }));
  // Only one entry can exist here: the fan-out is still awaiting the first handler, which is held
  // at the gate.
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{"first:a@x"});
  gate.notify_one();
  // One notification releases one handler. That adds "first:done", lets "second" run, and starts
  // the second visit to "first", which stops at the gate again: four entries. The next
  // notification adds the fifth.
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == 4; }));
  gate.notify_one();
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == 5; }));
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"first:a@x", "first:done", "second:a@x",
                                                           "first:a@x", "first:done"}));
}

TEST_F(EventBusTest, StoppedSubscriberIsRemovedEverywhereByTheNextFanOutOnly) {
  auto gone = recorder("gone");
  auto alive = recorder("alive");
  subscribe(gone);
  subscribe(alive);
  subscribe(gone);
  ASSERT_TRUE(block_on(system_.executor(), gone.send(StopNow{})));
  // Wait until the address reports the stop, so that the publishes below surely meet a closed
  // subscriber.
  ASSERT_TRUE(eventually([&] { return !gone.connected(); }));

  // A queued publish silently misses it and keeps it.
  ASSERT_TRUE(block_on(system_.executor(), bus_.send(PublishEventQueued::from(contact("q@x")))));
  // The queued path uses do_send and looks at no result, so it never learns that "gone" has
  // stopped and all three entries remain.
  EXPECT_EQ(subscriber_count(), 3u);

  bus_.do_send(PublishEvent::from(contact("p@x")));
  // The fan-out removes entries through a later message to the bus, hence the polling. Both
  // entries for "gone" compare equal to the reported recipient and are erased, taking the count
  // from 3 to 1.
  ASSERT_TRUE(eventually([&] { return subscriber_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == 2; }));
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"alive:q@x", "alive:p@x"}));
}

TEST_F(EventBusTest, SubscriberWhoseHandlerFailsIsLoggedAndKept) {
  auto& log = base::log::LogCapture::instance();
  auto failing = rt::start<Failing>(system_.executor());
  auto after = recorder("after");
  subscribe(failing);
  subscribe(after);

  bus_.do_send(PublishEvent::from(contact("a@x")));
  // Since subscribers are visited in turn, an entry from "after" means that the failed delivery
  // before it has already been logged.
  ASSERT_TRUE(eventually([&] { return !journal_->entries().empty(); }));
  EXPECT_TRUE(log.contains(
      "attempting to send to disconnected event receiver: handler failed: subscriber broke"));
  EXPECT_EQ(subscriber_count(), 2u);
}

TEST_F(EventBusTest, QueuedPublishOffersTheEventToWaitersBeforeSubscribers) {
  auto sub = recorder("s");
  subscribe(sub);
  auto waiter = wait_for("a");
  ASSERT_TRUE(block_on(system_.executor(), bus_.send(PublishEventQueued::from(contact("a@x")))));
  auto got = wait(std::move(waiter));
  ASSERT_TRUE(got);
  EXPECT_EQ(jid_of(**got), "a@x");
  EXPECT_EQ(waiter_count(), 0u);
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == 1; }));
}

TEST_F(EventBusTest, ASubscriberGetsEventsInPublishingOrder) {
  // As many as its mailbox holds: no fan-out has to wait for room. (Fan-outs that wait for room
  // are not promised to get it in publishing order.)
  auto sub = recorder("s");
  subscribe(sub);
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    const std::string jid = "n" + std::to_string(i) + "@x";
    expected.push_back("s:" + jid);
    bus_.do_send(PublishEvent::from(contact(jid)));
  }
  // Each publish starts its own fan-out task, so the order checked here is that in which 16
  // separate tasks reach the mailbox, not the order inside one loop.
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == expected.size(); }));
  EXPECT_EQ(journal_->entries(), expected);
}

TEST_F(EventBusTest, ALateSubscriberSeesNothingPublishedBeforeIt) {
  bus_.do_send(PublishEvent::from(contact("early@x")));
  EXPECT_EQ(subscriber_count(), 0u);
  // The subscription is queued behind the early publish, so the bus handles that event while its
  // list is still empty and starts no fan-out for it.
  auto sub = recorder("s");
  subscribe(sub);
  bus_.do_send(PublishEvent::from(contact("late@x")));
  ASSERT_TRUE(eventually([&] { return !journal_->entries().empty(); }));
  EXPECT_EQ(journal_->entries(), std::vector<std::string>{"s:late@x"});
  EXPECT_EQ(subscriber_count(), 1u);
}

TEST_F(EventBusTest, QueuedPublishRepliesWithoutWaitingForAnyHandler) {
  rt::Notify never;
  auto busy = recorder("busy", never);
  auto idle = recorder("idle");
  subscribe(busy);
  subscribe(idle);

  // The busy subscriber never finishes its handlers, yet the reply comes.
  bus_.do_send(PublishEventQueued::from(contact("a@x")));
  ASSERT_TRUE(block_on(system_.executor(), bus_.send(PublishEventQueued::from(contact("b@x")))));
  // Four entries also need "busy" to begin its second event while its first handler is still
  // suspended at the gate, which is never notified.
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == 4; }));
  auto entries = journal_->entries();
  // The two actors run independently, so their entries may interleave in any order; sorting makes
  // the comparison stable.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"busy:a@x", "busy:b@x", "idle:a@x", "idle:b@x"}));
}

TEST_F(EventBusTest, PrepareForShutdownDropsEverythingAndRefusesNewWork) {
  auto sub = recorder("s");
  subscribe(sub);
  auto pending = wait_for("a");
  ASSERT_TRUE(block_on(system_.executor(), bus_.send(PrepareForShutdown{})));

  // Clearing the waiter list destroys the sender, which completes the pending task with nothing.
  EXPECT_FALSE(wait(std::move(pending)));
  EXPECT_FALSE(wait(wait_for("a")));  // at once, well before its time limit
  EXPECT_FALSE(to_waiters(contact("a@x")));
  // The subscription still gets a reply, so the assertion inside subscribe passes; the bus merely
  // doesn't store the recipient, as the count below shows.
  subscribe(recorder("late"));
  EXPECT_EQ(subscriber_count(), 0u);
  EXPECT_EQ(waiter_count(), 0u);
  ASSERT_TRUE(block_on(system_.executor(), bus_.send(PublishEventQueued::from(contact("q@x")))));
  // Preparing only empties and closes the lists; the actor itself keeps answering messages until
  // Shutdown stops it.
  EXPECT_TRUE(bus_.connected());

  ASSERT_TRUE(block_on(system_.executor(), bus_.send(Shutdown{})));
  ASSERT_TRUE(eventually([&] { return !bus_.connected(); }));
  bus_.do_send(PublishEvent::from(contact("p@x")));  // dropped without complaint
  EXPECT_TRUE(journal_->entries().empty());
}

TEST_F(EventBusTest, ShutdownAloneAlsoCompletesWaitersWithNothing) {
  auto pending = wait_for("a");
  bus_.do_send(Shutdown{});
  EXPECT_FALSE(wait(std::move(pending)));
  ASSERT_TRUE(eventually([&] { return !bus_.connected(); }));
  EXPECT_FALSE(wait(wait_for("a")));
}

// A row as the store's cumulative receipt update returns it.
struct ReceiptRow {
  std::string message_id;
  std::string chat_id;

  // The && qualifier matches publish_receipts, which calls this on a moved row. An empty result
  // makes that function skip the row and go on with the next.
  std::optional<tessarin_core::models::MessageReceiptUpdate> into_update(
      tessarin_core::enums::ReadReceipt receipt) && {
    auto chat = tessarin_core::models::ChatId::from_str(chat_id);
    if (!chat) return std::nullopt;
    return tessarin_core::models::MessageReceiptUpdate{*chat, message_id, receipt};
  }
};

class ReceiptCollector : public rt::Actor<ReceiptCollector> {
 public:
  explicit ReceiptCollector(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void handle(EventReceived m, Context&) {
    // Expects nothing but receipt updates; another payload would make std::get throw.
    const auto& update = std::get<MessageReceiptUpdated>(m.event->payload).update;
    journal_->add(update.message_id + "@" + update.chat_id.str());
  }

 private:
  std::shared_ptr<Journal> journal_;
};

TEST_F(EventBusTest, PublishReceiptsSkipsRowsWhoseChatIdDoesNotParse) {
  subscribe(rt::start<ReceiptCollector>(system_.executor(), journal_));
  // Of the three rows only "m2" has a chat id that doesn't parse, so two events go out, in row
  // order.
  publish_receipts(bus_,
                   std::vector<ReceiptRow>{{"m1", "a@x"}, {"m2", "not a jid@"}, {"m3", "b@x"}},
                   tessarin_core::enums::ReadReceipt::Delivered);
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == 2; }));
  // A later publish reaching the subscriber shows that nothing else was on its way.
  bus_.do_send(PublishEvent::from(AppEvent{
      MessageReceiptUpdated{{*tessarin_core::models::ChatId::from_str("c@x"), "end", {}}}}));
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() == 3; }));
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"m1@a@x", "m3@b@x", "end@c@x"}));
}

}  // namespace
}  // namespace tessarin_proto::events
