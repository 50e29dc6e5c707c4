#include "tessarin_proto/events/bus.hpp"

#include <algorithm>
#include <string_view>

#include "base/log.hpp"
#include "rt/time.hpp"

namespace tessarin_proto::events {

namespace {

constexpr std::string_view kLogTarget = "tessarin_proto::events";

using Subscribers = std::vector<rt::Recipient<EventReceived>>;

// The delivery failed because the subscriber has stopped, before or while handling the event.
bool subscriber_stopped(const base::Error& error) {
  return error.kind() == base::ErrorKind::Closed;
}

// Hands the event to each subscriber in turn, waiting for each one's handler, then tells the
// bus which subscribers have stopped.
rt::Task<void> fanout(Subscribers subscribers, SharedEvent event, rt::Addr<EventBus> bus) {
  Subscribers dead;
  for (const auto& subscriber : subscribers) {
    // Named tasks, not temporaries inside co_await: GCC 12 destroys those twice.
    auto delivery = subscriber.send(EventReceived{event});
    base::Result<void> delivered = co_await std::move(delivery);
    if (delivered) continue;
    if (subscriber_stopped(delivered.error())) {
      dead.push_back(subscriber);
    } else {
      base::log::error(kLogTarget, "attempting to send to disconnected event receiver: {}",
                       delivered.error().to_string());
    }
  }
  if (dead.empty()) co_return;
  // A bus that stopped meanwhile has no list left to clean.
  auto drop = bus.send(DropTerminatedReceivers{std::move(dead)});
  base::Result<void> dropped = co_await std::move(drop);
  (void)dropped;
}

rt::Task<std::optional<SharedEvent>> receive_waited(rt::oneshot::Receiver<SharedEvent> receiver,
                                                    rt::Duration limit) {
  auto wait = rt::timeout(receiver.receive(), limit);
  base::Result<std::optional<SharedEvent>> received = co_await std::move(wait);
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

}  // namespace

SharedEvent share_event(AppEvent event) {
  return std::make_shared<const AppEvent>(std::move(event));
}

void EventBus::handle(PublishEvent message, Context& ctx) {
  if (shutting_down_) return;
  resolve_waiters(message.event);
  if (subscribers_.empty()) return;
  rt::spawn_detached(ctx.executor(), fanout(subscribers_, std::move(message.event), ctx.address()));
}

void EventBus::handle(PublishEventQueued message, Context&) {
  if (shutting_down_) return;
  resolve_waiters(message.event);
  for (const auto& subscriber : subscribers_) subscriber.do_send(EventReceived{message.event});
}

bool EventBus::handle(PublishEventToWaiters message, Context&) {
  if (shutting_down_) return false;
  return resolve_waiters(message.event);
}

void EventBus::handle(WaitForEvent message, Context&) {
  // Dropping the sender completes the waiting caller with nothing.
  if (shutting_down_) return;
  waiters_.push_back({std::move(message.predicate), std::move(message.sender)});
}

void EventBus::handle(DropTerminatedReceivers message, Context&) {
  std::erase_if(subscribers_, [&](const rt::Recipient<EventReceived>& subscriber) {
    return std::ranges::find(message.receivers, subscriber) != message.receivers.end();
  });
}

void EventBus::handle(PrepareForShutdown, Context&) {
  shut_down();
}

void EventBus::handle(Shutdown, Context& ctx) {
  shut_down();
  ctx.stop();
}

bool EventBus::resolve_waiters(const SharedEvent& event) {
  // A waiter is removed by moving the last one into its place; the same index is then looked
  // at again.
  auto take = [this](std::size_t i) {
    EventWaiter taken = std::move(waiters_[i]);
    if (i + 1 != waiters_.size()) waiters_[i] = std::move(waiters_.back());
    waiters_.pop_back();
    return taken;
  };
  bool delivered = false;
  std::size_t i = 0;
  while (i < waiters_.size()) {
    if (waiters_[i].sender.is_closed()) {
      take(i);
    } else if (waiters_[i].predicate(*event)) {
      // A receiver that went away in the meantime refuses the event.
      if (take(i).sender.send(event)) delivered = true;
    } else {
      ++i;
    }
  }
  return delivered;
}

void EventBus::shut_down() {
  shutting_down_ = true;
  subscribers_.clear();
  waiters_.clear();
}

rt::Task<std::optional<SharedEvent>> await_event(const rt::Addr<EventBus>& bus,
                                                 EventPredicate predicate, rt::Duration limit) {
  auto [sender, receiver] = rt::oneshot::channel<SharedEvent>();
  bus.do_send(WaitForEvent{std::move(predicate), std::move(sender)});
  return receive_waited(std::move(receiver), limit);
}

void publish_receipt(const rt::Addr<EventBus>& bus,
                     tessarin_core::models::MessageReceiptUpdate update) {
  bus.do_send(PublishEvent::from(AppEvent{MessageReceiptUpdated{std::move(update)}}));
}

}  // namespace tessarin_proto::events
