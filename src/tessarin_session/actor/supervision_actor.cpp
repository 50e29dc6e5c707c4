// The session actor's side of supervision: applying a poisoning and the connect watchdog's
// decisions (the rules are in supervision.cpp).

#include <utility>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "tessarin_session/actor/supervision.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor {
namespace {

// Both parameters are taken by value, so the coroutine frame owns them. The task runs detached and
// outlives the call that started it, so a reference to the caller's locals would dangle across the
// sleep.
rt::Task<void> reconnect_after(rt::Duration delay, rt::Addr<XmppActor> actor) {
  if (delay > rt::Duration::zero()) {
    auto waiting = rt::sleep(delay);
    co_await std::move(waiting);
  }
  auto reconnecting = ops::suspend_reconnect_now(std::move(actor), false);
  co_await std::move(reconnecting);
}

}  // namespace

// Asks decide_poison what to do, and on Poison marks the epoch, moves to Connecting, fails the
// pending requests and starts a delayed reconnect. Every other outcome returns before any member
// is changed, so an ignored poisoning costs no back-off attempt.
void XmppActor::poison_connection(std::string_view reason, Context& ctx, bool connect_ended) {
  using Kind = supervision::PoisonDecision::Kind;
  const rt::Instant now = rt::now();
  // The borrow lives only inside the lambda, so it has ended before set_state below replaces the
  // state.
  const auto decision = [&] {
    auto state = state_tx.borrow();
    return supervision::decide_poison(*state, fatal_stop, poisoned_epoch, epoch, now,
                                      connect_ended);
  }();
  switch (decision.kind) {
    case Kind::IgnoredFatalStop:
      base::log::warn(kLogTarget,
                      "poison ignored ({}): stream is in fatal-stop after a non-recoverable "
                      "stream error; not reconnecting until an explicit connect",
                      reason);
      return;
    case Kind::IgnoredSuspended:
      base::log::info(kLogTarget,
                      "poison ignored ({}): app is suspended; not reconnecting or re-taking "
                      "io.lock",
                      reason);
      return;
    case Kind::AlreadyPoisoned:
      return;
    case Kind::IgnoredRecentConnect:
      base::log::debug(kLogTarget,
                       "poison ignored ({}): a reconnect started {} ago is already running", reason,
                       supervision::duration_text(decision.elapsed));
      return;
    case Kind::Poison:
      break;
  }

  // From here on, further poisonings of the same epoch end as AlreadyPoisoned until epoch changes.
  poisoned_epoch = epoch;
  // The instant is taken before the back-off wait, so the 20 s window includes that wait: after a
  // 2 s delay, about 18 s remain for the connect itself.
  set_state(ConnectionState{ConnectionState::Connecting{now}});
  publish_phase();
  // Read before the count goes up: the first poisoning at count 0 reconnects at once, the next
  // waits 500 ms.
  const rt::Duration delay = supervision::reconnect_backoff(reconnect_attempts);
  // Stops at the maximum, because wrapping to 0 would drop the back-off to no wait at all.
  if (reconnect_attempts < std::numeric_limits<std::uint32_t>::max()) ++reconnect_attempts;
  base::log::warn(kLogTarget,
                  "connection poisoned (epoch {}): {}; failing in-flight and reconnecting (SM "
                  "resume if possible) after {}",
                  epoch, reason, supervision::duration_text(delay));
  conn.cancel_iq_waiters("iq cancelled: connection poisoned");
  conn.cancel_mam_collectors("MAM query cancelled: connection poisoned");
  connection_healthy = false;
  caps.clear();
  chat_states.clear();
  rt::spawn_detached(ctx.executor(), reconnect_after(delay, ctx.address()));
}

// Each run arms the next one, so a single call keeps the watchdog going. watchdog_due_ holds the
// moment the timer should fire, from which the callback works out how late it is.
void XmppActor::schedule_connect_watchdog(Context& ctx) {
  watchdog_due_ = rt::now() + supervision::kWatchdogPeriod;
  watchdog_timer_ = ctx.run_later(supervision::kWatchdogPeriod, [](XmppActor& a, Context& c) {
    const rt::Duration late = rt::now() - a.watchdog_due_;
    // Lateness is never passed on as negative. A timer due at 105 s that runs at 135 s is 30 s
    // late, more than the 5 s period, so the check only resets instants.
    a.check_connect_watchdog(c, late > rt::Duration::zero() ? late : rt::Duration::zero());
    // Armed after the check and counted from the current time, so a long sleep leads to one late
    // check, not a burst of missed ones.
    a.schedule_connect_watchdog(c);
  });
}

void XmppActor::check_connect_watchdog(Context& ctx, rt::Duration lateness) {
  using Kind = supervision::WatchdogAction::Kind;
  const rt::Instant now = rt::now();
  const auto action = [&] {
    auto state = state_tx.borrow();
    return supervision::check_connect_watchdog(*state, fatal_stop,
                                               tessarin_core::network::xmpp_allowed(),
                                               reconnect_attempts, lateness, now);
  }();
  switch (action.kind) {
    case Kind::Nothing:
      return;
    case Kind::ResetInstants:
      // Only the instant moves and the state keeps its kind, so a connect interrupted by sleep
      // gets a full 20 s again instead of being judged by time the device spent asleep.
      state_tx.send_modify([&](ConnectionState& state) {
        if (auto* connecting = std::get_if<ConnectionState::Connecting>(&state.value)) {
          connecting->since = now;
        } else if (auto* idle = std::get_if<ConnectionState::Idle>(&state.value)) {
          idle->since = now;
        }
      });
      return;
    case Kind::ForceFreshReconnect:
      base::log::warn(kLogTarget,
                      "connect watchdog: still connecting after {} with no Online; forcing a "
                      "fresh reconnect",
                      supervision::duration_text(action.elapsed));
      ctx.address().do_send(messages::SuspendReconnect{.force = true});
      return;
    case Kind::Reconnect:
      base::log::warn(kLogTarget,
                      "connect watchdog: no session and nothing connecting for {}; reconnecting",
                      supervision::duration_text(action.elapsed));
      // Counting this attempt lengthens the next idle wait, for example from 15 s to 30 s, and
      // also the back-off of a later poisoning.
      if (reconnect_attempts < std::numeric_limits<std::uint32_t>::max()) ++reconnect_attempts;
      ctx.address().do_send(messages::SuspendReconnect{.force = false});
      return;
  }
}

}  // namespace tessarin_session::actor
