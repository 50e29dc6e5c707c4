#pragma once

// The event bus: the one process-wide actor through which every part of the system announces
// what happened. Part of tessarin_proto::events.
//
//   bus.do_send(PublishEvent::from(AppEvent{MucJoined{.chat_id = room, .name = name}}));
//
//   auto joined = co_await await_event(bus, [room](const AppEvent& e) { ... }, 30s);
//
// Delivery:
// - An event is built once and shared immutably: every waiter and subscriber gets the same
//   object.
// - One-shot waiters come first: every waiter whose predicate accepts the event receives it,
//   inside the bus's handler, before any subscriber does. A waiter receives at most one event;
//   one whose caller gave up is dropped at the next resolution without its predicate being
//   called.
// - PublishEvent starts one fan-out task per event. It hands EventReceived to the subscribers
//   one after the other, in the order they subscribed, each after the previous one has handled
//   it, and then removes the subscribers it found stopped. The bus never waits for it.
// - PublishEventQueued puts EventReceived into every subscriber's mailbox at once, beyond its
//   capacity, and replies when all have it; stopped subscribers silently miss it.
// - PublishEventToWaiters offers the event to the waiters only and tells whether one took it.
// - PrepareForShutdown drops every subscriber and waiter (waiting callers get nothing) and
//   refuses everything afterwards; Shutdown does the same and stops the bus. Fan-out tasks
//   already running finish.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "rt/clock.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/message_updates.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_proto::events {

// One published event, shared by all who receive it.
using SharedEvent = std::shared_ptr<const AppEvent>;
// What a one-shot waiter accepts. Runs on the bus's thread.
using EventPredicate = std::move_only_function<bool(const AppEvent&)>;

// Places a new event behind a shared handle.
SharedEvent share_event(AppEvent event);

// Delivered to each subscriber; the reply comes when the subscriber's handler has finished.
struct EventReceived {
  SharedEvent event;
};

struct PublishEvent {
  SharedEvent event;
  static PublishEvent from(AppEvent event) { return {share_event(std::move(event))}; }
};

struct PublishEventQueued {
  SharedEvent event;
  static PublishEventQueued from(AppEvent event) { return {share_event(std::move(event))}; }
};

// The reply: at least one waiter received the event.
struct PublishEventToWaiters {
  SharedEvent event;
  using Reply = bool;
  static PublishEventToWaiters from(AppEvent event) { return {share_event(std::move(event))}; }
};

struct WaitForEvent {
  EventPredicate predicate;
  rt::oneshot::Sender<SharedEvent> sender;
};

// An actor of type R that handles EventReceived subscribes with its address.
template <class R>
struct SubscribeEvents {
  rt::Addr<R> subscriber;
};

// Subscribers whose mailbox a fan-out found closed.
struct DropTerminatedReceivers {
  std::vector<rt::Recipient<EventReceived>> receivers;
};

struct PrepareForShutdown {};
struct Shutdown {};

class EventBus : public rt::Actor<EventBus> {
 public:
  void handle(PublishEvent message, Context& ctx);
  void handle(PublishEventQueued message, Context& ctx);
  bool handle(PublishEventToWaiters message, Context& ctx);
  void handle(WaitForEvent message, Context& ctx);
  template <class R>
  void handle(SubscribeEvents<R> message, Context&) {
    if (!shutting_down_) subscribers_.emplace_back(message.subscriber);
  }
  void handle(DropTerminatedReceivers message, Context& ctx);
  void handle(PrepareForShutdown message, Context& ctx);
  void handle(Shutdown message, Context& ctx);

  // For tests, on the bus's executor: the entries of the subscriber list and the waiters.
  std::size_t subscriber_count() const { return subscribers_.size(); }
  std::size_t waiter_count() const { return waiters_.size(); }

 private:
  struct EventWaiter {
    EventPredicate predicate;
    rt::oneshot::Sender<SharedEvent> sender;
  };

  // Hands the event to every waiter that accepts it; true when one of them took it.
  bool resolve_waiters(const SharedEvent& event);
  void shut_down();

  std::vector<rt::Recipient<EventReceived>> subscribers_;
  std::vector<EventWaiter> waiters_;
  bool shutting_down_ = false;
};

// Registers a one-shot waiter now, when called, and gives a task that completes with the first
// event the predicate accepts, or with nothing when `limit` passes first or the bus dropped the
// waiter. Registering before triggering the action that causes the event cannot miss it.
rt::Task<std::optional<SharedEvent>> await_event(const rt::Addr<EventBus>& bus,
                                                 EventPredicate predicate, rt::Duration limit);

// Publishes one MessageReceiptUpdated, queued without waiting.
void publish_receipt(const rt::Addr<EventBus>& bus,
                     tessarin_core::models::MessageReceiptUpdate update);

// A row of the cumulative receipt update that turns into a receipt update, or into nothing
// when its chat id does not parse.
template <class Row>
concept ReceiptRow = requires(Row row, tessarin_core::enums::ReadReceipt receipt) {
  {
    std::move(row).into_update(receipt)
    } -> std::same_as<std::optional<tessarin_core::models::MessageReceiptUpdate>>;
};

// Publishes one MessageReceiptUpdated per row, in row order, skipping rows whose chat id does
// not parse.
template <std::ranges::range Rows>
requires ReceiptRow<std::ranges::range_value_t<Rows>>
void publish_receipts(const rt::Addr<EventBus>& bus, Rows rows,
                      tessarin_core::enums::ReadReceipt receipt) {
  for (auto& row : rows) {
    if (auto update = std::move(row).into_update(receipt)) {
      publish_receipt(bus, std::move(*update));
    }
  }
}

}  // namespace tessarin_proto::events
