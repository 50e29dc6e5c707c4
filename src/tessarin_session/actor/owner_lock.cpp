/*
 * Polls for io.lock on behalf of a connection owner task while still serving its outbound queue,
 * so that a detach or logout can end the wait early. Success hands the lock and the items buffered
 * so far to the caller; the failing ends go through one exit that closes the queue, reports
 * tracked stanzas and then signals owner_exit. Two smaller tasks surround this: one asks an
 * earlier owner to detach and then aborts it, the other joins an owner task and poisons the
 * connection if it failed.
 */
#include "tessarin_session/actor/owner_lock.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace tessarin_session::actor {

namespace {

using namespace std::chrono_literals;
using tessarin_core::notify_seen::IoLock;
using tessarin_proto::transport::OutboundItem;

constexpr std::chrono::milliseconds kFirstPoll = 100ms;
constexpr std::chrono::milliseconds kMaxPoll = 1s;
constexpr std::chrono::seconds kLockDeadline = 25s;
constexpr std::chrono::seconds kTeardownGrace = 3s;
constexpr std::string_view kDetachedWhileWaiting =
    "xmpp owner task: detached while waiting for io.lock; exiting (no lock held, nothing to "
    "persist)";

// Ends the wait without the lock: the queue is closed so that later sends fail at once, every
// tracked stanza taken or still queued is reported as never sent, and owner_exit is signalled.
std::optional<OwnerLock> end_waiting(rt::mpsc::Receiver<OutboundItem>& outbound,
                                     std::deque<OutboundItem>& early, const rt::Notify& owner_exit,
                                     const SessionLink& session, std::string_view why) {
  // The queue is closed and the reports are sent before the signal, so whoever waits on owner_exit
  // finds nothing left to drain.
  drop_unwritten(early, outbound, session, why);
  owner_exit.notify_one();
  return std::nullopt;
}

void poison(const SessionLink& session, std::string reason) {
  session.poison.do_send(messages::PoisonConnection{std::move(reason)});
}

}  // namespace

void drop_unwritten(std::deque<OutboundItem>& early, rt::mpsc::Receiver<OutboundItem>& outbound,
                    const SessionLink& session, std::string_view why) {
  // Closing comes before draining: items already queued can still be received, but no new one can
  // slip in behind the last report.
  outbound.close();
  auto report = [&](const OutboundItem& item) {
    const auto* stanza = std::get_if<OutboundItem::Stanza>(&item.value);
    if (!stanza || !stanza->tracked) return;
    session.transport_failed.do_send(messages::OutboundTransportFailed{
        *stanza->tracked, "xmpp owner task ended before sending: " + std::string(why)});
  };
  // Early items left the queue first, so reporting them first keeps the order in which they were
  // queued.
  for (const OutboundItem& item : early) report(item);
  early.clear();
  while (auto item = outbound.try_receive()) report(*item);
}

// outbound and session are references used across suspension points, so the caller must keep both
// alive until this task has ended.
rt::Task<std::optional<OwnerLock>> acquire_owner_io_lock(rt::mpsc::Receiver<OutboundItem>& outbound,
                                                         rt::Notify owner_exit,
                                                         const SessionLink& session,
                                                         bool previous_owner_tearing_down) {
  std::deque<OutboundItem> early;
  std::chrono::milliseconds interval = kFirstPoll;
  const rt::Instant deadline = rt::now() + kLockDeadline;
  bool waiting_logged = false;

  for (;;) {
    auto attempt = co_await IoLock::try_acquire();
    if (!attempt) {
      const std::string error = attempt.error().to_string();
      base::log::error(kLogTarget, "xmpp owner task: io.lock acquire error: {}; aborting connect",
                       error);
      const std::string reason = "io.lock acquire error: " + error;
      poison(session, reason);
      co_return end_waiting(outbound, early, owner_exit, session, reason);
    }
    if (*attempt) {
      base::log::debug(kLogTarget, "xmpp owner task: io.lock acquired");
      // The queue stays open here, and whatever is still in it comes after the items in early.
      co_return OwnerLock{std::move(**attempt), std::move(early)};
    }
    // Checked after a failed attempt, so a lock freed just in time is still taken. With no
    // outbound traffic the attempts fall at 0, 100, 300, 700 and 1500 ms, then every second; the
    // one at 24.5 s is still inside the limit, so giving up happens at about 25.5 s.
    if (rt::now() >= deadline) {
      base::log::warn(kLogTarget,
                      "xmpp owner task: io.lock unavailable after {}s; poisoning for a backoff "
                      "retry",
                      kLockDeadline.count());
      poison(session, "io.lock unavailable");
      co_return end_waiting(outbound, early, owner_exit, session, "io.lock unavailable");
    }
    if (!waiting_logged) {
      waiting_logged = true;
      base::log::info(kLogTarget, "xmpp owner task: waiting for io.lock (held by {})",
                      previous_owner_tearing_down
                          ? "previous connection owner (teardown in progress)"
                          : "push helper");
    }

    const rt::Duration poll = interval;
    std::size_t woken = co_await rt::first_of(outbound.ready(), rt::sleep(poll));
    // Index 1 is the sleep. Only a full quiet interval doubles the delay; an item arriving 50 ms
    // into a 400 ms wait brings an attempt at once and then another wait of 400 ms.
    if (woken == 1) {
      interval = std::min(interval * 2, kMaxPoll);
      continue;
    }
    std::optional<OutboundItem> item = outbound.try_receive();
    if (!item) {
      // A wake-up without an item is just another attempt unless the queue has ended; retrying on
      // an ended queue would poll for an owner nobody can reach.
      if (!outbound.is_ended()) continue;
      base::log::debug(kLogTarget, "{}", kDetachedWhileWaiting);
      co_return end_waiting(outbound, early, owner_exit, session,
                            "outbound queue closed while waiting for io.lock");
    }
    if (std::holds_alternative<OutboundItem::Detach>(item->value)) {
      base::log::debug(kLogTarget, "{}", kDetachedWhileWaiting);
      co_return end_waiting(outbound, early, owner_exit, session,
                            "detached while waiting for io.lock");
    }
    if (std::holds_alternative<OutboundItem::Logout>(item->value)) {
      base::log::debug(kLogTarget, "xmpp owner task: logout while waiting for io.lock; exiting");
      co_return end_waiting(outbound, early, owner_exit, session,
                            "logout while waiting for io.lock");
    }
    if (auto* persist = std::get_if<OutboundItem::PersistSm>(&item->value)) {
      // No stream yet, so nothing to persist; a requester that has gone is no concern.
      persist->reply.send(std::monostate{});
      continue;
    }
    early.push_back(std::move(*item));
  }
}

rt::Task<void> teardown_previous_owner(
    std::optional<tessarin_proto::transport::XmppSender> previous, rt::AbortHandle previous_task) {
  if (previous) {
    // Fails only when the previous task is gone already.
    (void)previous->detach();
    const rt::Duration grace = kTeardownGrace;
    // The whole grace period is waited out, even if the previous task finishes sooner.
    co_await rt::sleep(grace);
  }
  previous_task.abort();
  previous.reset();
}

rt::Task<void> monitor_owner_task(rt::JoinHandle<void> owner, SessionLink session) {
  auto ended = co_await owner.join();
  if (ended) co_return;
  // A cancellation must not poison, because teardown aborts the previous owner as a matter of
  // course and a new connection may already be starting.
  if (ended.error().is_failed()) {
    base::log::error(kLogTarget, "xmpp owner task panicked: {}", ended.error().message());
    poison(session, "xmpp owner task panicked");
  } else {
    base::log::debug(kLogTarget, "xmpp owner task ended (cancelled): {}", ended.error().message());
  }
}

}  // namespace tessarin_session::actor
