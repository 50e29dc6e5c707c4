/*
 * Turns application events into messages for the XMPP session and keeps the command actor's flags
 * in step with them. A suspend request arms a timer that waits for the session to settle, then
 * cancels waiting requests and sends SuspendDisconnect; a return to the foreground either aborts
 * that timer or asks for a reconnect. Network changes use the same two session messages, but leave
 * the session alone while a background detach is pending or done. The handlers work on the state
 * of the CommandActor reached through self(), above all background_detach_timer, request_cancel
 * and the two blocked flags.
 */
#include "tessarin_app/commands/lifecycle.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_app::commands {

namespace {

using tessarin_core::network::NetworkKind;
namespace session_messages = tessarin_session::actor::messages;

// Runs on its own with nobody waiting for a result: a database that does not open ends it
// silently, a failed requeue is only logged, and a count of zero logs nothing.
rt::Task<void> requeue_interrupted_sends_task() {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return;
  auto requeued_call = tessarin_data::db::message::requeue_interrupted_sends(*pool);
  auto requeued = co_await std::move(requeued_call);
  if (!requeued) {
    base::log::warn(kCommandsLogTarget, "startup send requeue failed: {}",
                    requeued.error().to_string());
  } else if (*requeued > 0) {
    base::log::info(kCommandsLogTarget, "startup: requeued {} send(s) mid-encryption", *requeued);
  }
}

// Takes the recipient and the token by value, so it does not depend on the actor's fields while it
// waits. A cancel and a failed send both give an empty status, which a caller cannot tell from
// having no session.
rt::Task<tessarin_core::controller::SessionStatus> session_status_task(
    rt::Recipient<session_messages::GetSessionStatus> session, helpers::CancellationToken cancel) {
  auto request = session.send(session_messages::GetSessionStatus{});
  auto reply = co_await helpers::cancelled_or(std::move(cancel), std::move(request));
  if (!reply || !*reply) co_return tessarin_core::controller::SessionStatus{};
  co_return std::move(**reply);
}

// The first placeholder and the closing bracket complete the "(profile_ready={}" with which both
// callers end their log text, so the two halves must be changed together.
std::string settle_values(const CommandActor& a) {
  return fmt::format(
      "{} muc_join_sync_open={} mam_catchup_sync_open={} muc_self_ping_sync_open={} "
      "muc_mam_catchup_rooms={})",
      a.profile_ready, a.muc_join_sync_open, a.mam_catchup_sync_open, a.muc_self_ping_sync_open,
      a.syncing_rooms.size());
}

}  // namespace

// The downcast holds only because Lifecycle is a base of CommandActor; an object of this class on
// its own must not call it.
CommandActor& Lifecycle::self() {
  return static_cast<CommandActor&>(*this);
}
const CommandActor& Lifecycle::self() const {
  return static_cast<const CommandActor&>(*this);
}

bool Lifecycle::apply_network_kind(messages::NetworkKind kind) {
  CommandActor& a = self();
  tessarin_core::network::set(kind);
  // Has to be read before the two flags are overwritten, as callers use it to notice the change
  // from blocked to usable and back. With the wifi-only setting on, a metered network sets only
  // wifi_blocked, while Offline sets both.
  const bool was_blocked = a.wifi_blocked || a.network_offline;
  a.wifi_blocked = kind != NetworkKind::Unmetered && tessarin_core::settings::wifi_only();
  a.network_offline = kind == NetworkKind::Offline;
  return was_blocked;
}

// A suspension caused by the network does not count, so network changes are still acted on during
// one.
bool Lifecycle::detached_for_background() const {
  const CommandActor& a = self();
  // Keeps the borrowed state alive while suspended points into it.
  auto state = a.connection_state.borrow();
  const auto* suspended =
      std::get_if<tessarin_core::connection::ConnectionState::Suspended>(&state->value);
  return suspended && !suspended->network_blocked;
}

void Lifecycle::send_suspend_disconnect(bool network_blocked) {
  const CommandActor& a = self();
  // Does nothing without a session. do_send does not wait, so callers go on before the session has
  // acted.
  if (a.xmpp && a.xmpp->suspend_disconnect) {
    a.xmpp->suspend_disconnect->do_send(
        session_messages::SuspendDisconnect{.network_blocked = network_blocked});
  }
}

void Lifecycle::handle(messages::ContentHubActiveChanged m, CommandContext&) {
  self().content_hub_active = m.active;
  base::log::info(kCommandsLogTarget, "content-hub: active={}", m.active);
}

void Lifecycle::handle(messages::NetworkStateChanged m, CommandContext&) {
  CommandActor& a = self();
  // While a detach is pending or done, a change is not even stored: the return to the foreground
  // brings its own network kind with it.
  if (a.background_detach_timer) return;
  if (detached_for_background()) return;
  const bool was_blocked = apply_network_kind(m.kind);
  // The first classification has updated the flags above but is not acted on. Starting offline
  // therefore still counts as blocked when the network comes up.
  if (m.previous == NetworkKind::Unknown) {
    base::log::info(kCommandsLogTarget, "initial network classification: {}",
                    tessarin_core::network::to_string(m.kind));
    return;
  }
  if (a.wifi_blocked || m.kind == NetworkKind::Offline) {
    // Only the step from usable to blocked detaches; a further blocked report finds was_blocked
    // set and sends nothing.
    if (!was_blocked) {
      base::log::info(kCommandsLogTarget, "network unavailable; detaching XMPP");
      send_suspend_disconnect(true);
    }
    return;
  }
  // The kind can stay the same and still matter: if the wifi-only setting was switched off on a
  // metered network, only was_blocked shows that the session may connect again.
  if (m.previous != m.kind || was_blocked) {
    base::log::info(kCommandsLogTarget, "network-change reconnect: {} -> {} (was_blocked={})",
                    tessarin_core::network::to_string(m.previous),
                    tessarin_core::network::to_string(m.kind), was_blocked);
    // Sent first, so that the session lets go of the connection made on the old network before it
    // is asked for a new one.
    send_suspend_disconnect(true);
    if (a.xmpp && a.xmpp->suspend_reconnect) {
      a.xmpp->suspend_reconnect->do_send(session_messages::SuspendReconnect{.force = false});
    }
  }
}

// The first reason that applies wins and is logged. Only when none does is the detach scheduled,
// so at most one timer is pending.
void Lifecycle::handle(messages::SuspendDisconnectRequested, CommandContext& ctx) {
  CommandActor& a = self();
  if (!a.xmpp || detached_for_background()) {
    base::log::info(kCommandsLogTarget,
                    "suspend: not disconnecting (no session or already detached)");
  } else if (a.content_hub_active) {
    base::log::info(kCommandsLogTarget,
                    "suspend: content-hub active; keeping XMPP session attached");
  } else if (a.live_location_active) {
    base::log::info(kCommandsLogTarget,
                    "suspend: live location active; keeping XMPP session attached");
  } else if (!tessarin_core::settings::suspend_cycling_enabled()) {
    base::log::info(kCommandsLogTarget,
                    "suspend: nothing covers us while detached; keeping XMPP session attached (no "
                    "SM handoff)");
  } else if (tessarin_core::settings::running_unsuspended_in_background()) {
    base::log::info(kCommandsLogTarget,
                    "suspend: running unsuspended in background; keeping XMPP session attached");
  } else if (a.background_detach_timer) {
    base::log::info(kCommandsLogTarget,
                    "suspend: disconnect already pending; ignoring duplicate suspend event");
  } else {
    // The deadline is fixed once here and handed on through each later check, so scheduling again
    // does not push the ceiling back.
    schedule_background_detach(rt::now() + kBackgroundDetachCeiling, ctx);
  }
}

// Without an account there is nothing to settle and the delay is zero, but the detach still goes
// through the timer and so runs after the current handler.
void Lifecycle::schedule_background_detach(rt::Instant deadline, CommandContext& ctx) {
  const rt::Duration delay =
      self().account.empty() ? rt::Duration::zero() : rt::Duration(kBackgroundDetachCheck);
  self().background_detach_timer =
      ctx.run_later(delay, [deadline](CommandActor& actor, CommandContext& context) {
        actor.background_detach_due(deadline, context);
      });
}

void Lifecycle::background_detach_due(rt::Instant deadline, CommandContext& ctx) {
  CommandActor& a = self();
  // The timer has fired, so it must be cleared first: a handle left behind would make later
  // suspend requests look like duplicates and network changes be ignored.
  a.background_detach_timer.reset();
  if (!a.account.empty() && a.settling()) {
    // With checks each second, those at 1 to 19 s are put off; at 20 s now equals the deadline and
    // the detach goes ahead.
    if (rt::now() < deadline) {
      base::log::info(kCommandsLogTarget,
                      "suspend: session still settling, deferring detach (profile_ready={}",
                      settle_values(a));
      schedule_background_detach(deadline, ctx);
      return;
    }
    base::log::info(kCommandsLogTarget,
                    "suspend: ready ceiling reached, detaching anyway (profile_ready={}",
                    settle_values(a));
  }
  // Requests waiting on the session hold the old token and end now. The fresh token must follow,
  // or each later request would be cancelled as soon as it started.
  a.request_cancel.cancel();
  a.request_cancel = helpers::CancellationToken();
  if (a.xmpp) {
    base::log::info(kCommandsLogTarget, "suspend: going background, disconnecting");
    send_suspend_disconnect(false);
  }
}

// Decides by two questions: whether the network is usable and whether a detach was still pending.
// The pending timer is dropped in either case, so it cannot detach an application that is back in
// front.
void Lifecycle::handle(messages::SuspendReconnectRequested m, CommandContext&) {
  CommandActor& a = self();
  base::log::info(kCommandsLogTarget, "Attempting to resume from suspend at the command actor.");
  base::log::info(kCommandsLogTarget, "Do we have an XMPP actor? {}", a.xmpp.has_value());
  const bool was_blocked = apply_network_kind(m.kind);
  // Noted before the timer is cleared, since the branches below depend on it.
  const bool pending = a.background_detach_timer.has_value();
  if (pending) {
    a.background_detach_timer->abort();
    a.background_detach_timer.reset();
  }
  const bool usable = !a.wifi_blocked && !a.network_offline;
  if (!usable) {
    if (!pending) {
      // Nothing was pending, so the session is told that the network is what keeps it away,
      // whatever was_blocked says.
      send_suspend_disconnect(true);
    } else {
      // Inside the window the session is told only if the network has become blocked just now.
      if (!was_blocked) send_suspend_disconnect(true);
      base::log::info(kCommandsLogTarget,
                      "suspend: returned to foreground within debounce; keeping session attached");
    }
  } else if (pending) {
    base::log::info(kCommandsLogTarget,
                    "suspend: returned to foreground within debounce; keeping session attached");
  } else {
    base::log::debug(kCommandsLogTarget,
                     "suspend: real resume from suspend; publishing ResumedFromSuspend");
    // Published even without a session, and only on this path: a return that found the timer
    // pending never left, so it has nothing to resume.
    a.event_bus.do_send(
        tessarin_proto::events::PublishEvent::from(tessarin_proto::events::ResumedFromSuspend{}));
    if (a.xmpp && a.xmpp->suspend_reconnect) {
      base::log::info(kCommandsLogTarget,
                      "suspend: returning to foreground, asking XMPP to reconnect if needed");
      a.xmpp->suspend_reconnect->do_send(session_messages::SuspendReconnect{.force = false});
    }
  }
}

void Lifecycle::handle(messages::RequeueInterruptedSends, CommandContext& ctx) {
  // Spawned on the context, so the actor goes on with other messages while the database works.
  ctx.spawn(requeue_interrupted_sends_task());
}

rt::Task<tessarin_core::controller::SessionStatus> Lifecycle::handle(messages::RequestSessionStatus,
                                                                     CommandContext&) {
  const CommandActor& a = self();
  if (!a.xmpp || !a.xmpp->session_status) co_return tessarin_core::controller::SessionStatus{};
  // Passes the token that is current now, so a background detach ends this wait while a request
  // made after it gets the new token.
  auto status = session_status_task(*a.xmpp->session_status, a.request_cancel);
  co_return co_await std::move(status);
}

// Creates the entry if the key is new and leaves newer_cursor alone, because paging back and
// paging forward through a chat are updated separately.
void Lifecycle::handle(messages::UpdateHistoryPaging m, CommandContext&) {
  PagingState& entry = self().paging[m.key];
  entry.oldest_ts = m.oldest_ts;
  entry.archive_cursor = std::move(m.archive_cursor);
  entry.before_uid = std::move(m.before_uid);
  entry.archive_complete = m.archive_complete;
}

void Lifecycle::handle(messages::UpdateNewerPaging m, CommandContext&) {
  self().paging[m.key].newer_cursor = std::move(m.newer_cursor);
}

}  // namespace tessarin_app::commands
