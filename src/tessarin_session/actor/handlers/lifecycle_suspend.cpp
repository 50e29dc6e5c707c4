// Suspend and resume: the stream handed over to the push helper program while the application
// is in the background, and taken back (kept, or reconnected) when it resumes.

#include <utility>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_session/actor/handlers/lifecycle.hpp"
#include "tessarin_session/actor/jingle.hpp"
#include "tessarin_session/actor/muc_autojoin.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/ops/liveness.hpp"
#include "tessarin_session/actor/ssn_flow.hpp"
#include "tessarin_session/actor/supervision.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using namespace std::chrono_literals;

// Handles the messages that move a session into and out of suspension. SuspendDisconnect detaches
// the stream, ends what depended on it and waits briefly for the owner task. SuspendReconnect then
// skips, reconnects or, if the session still counts as connected, starts a detached probe whose
// verdict returns as ResumeProbeFinished. The handlers share the connection state, the epoch and
// the resume_probe_running flag, and the time stored in Connecting keeps a second connect from
// starting too soon.
constexpr std::string_view kSuspendLogTarget = "tessarin_session::actor::handlers";
// The longest time a suspend waits for the owner task. After 3 seconds the handler ends even if
// the task has not reported.
constexpr auto kOwnerDetachWait = 3s;

// The domain of an account JID: after its first at sign, up to a second one.
std::string probe_domain(std::string_view account) {
  const auto at = account.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = account.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

// Runs detached and outlives the handler that started it, so it takes its arguments by value. It
// leaves the actor's state alone and reports through the mailbox, where ResumeProbeFinished is
// handled in turn with other messages.
rt::Task<void> run_resume_probe(std::optional<tessarin_proto::transport::XmppSender> sender,
                                std::string domain, rt::Addr<XmppActor> actor,
                                std::shared_ptr<std::atomic<std::uint64_t>> last_inbound_at) {
  auto probing = ops::liveness::connection_seems_alive(std::move(sender), std::move(domain), actor,
                                                       std::move(last_inbound_at), true);
  const bool alive = co_await std::move(probing);
  actor.do_send(messages::ResumeProbeFinished{.stale = !alive});
}

// Connecting since now, and a reconnect of the account in use.
void reconnect_now(XmppActor& actor, ActorContext& ctx, bool force) {
  // The state is set before the task starts, so a further unforced SuspendReconnect finds the
  // fresh start time and is coalesced.
  actor.set_state(ConnectionState{ConnectionState::Connecting{rt::now()}});
  actor.publish_phase();
  rt::spawn_detached(ctx.executor(), ops::suspend_reconnect_now(ctx.address(), force));
}

}  // namespace

// Puts sends that were interrupted while being encrypted back into the queue. Without an account,
// or if the database does not open, it ends quietly and the rows stay as they are.
rt::Task<void> requeue_interrupted_encryption(std::string account) {
  if (account.empty()) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // The closure refers to account, which lives in this coroutine's frame and so outlasts the
  // awaited run.
  auto requeueing = pool->run([&](SQLite::Database& db) -> base::Result<int> {
    return tessarin_data::db::message::requeue_processing(db, account);
  });
  auto requeued = co_await std::move(requeueing);
  if (!requeued) {
    base::log::warn(kSuspendLogTarget, "requeue interrupted sends failed: {}",
                    requeued.error().to_string());
  } else if (*requeued > 0) {
    base::log::info(kSuspendLogTarget, "requeued {} send(s) interrupted mid-encryption", *requeued);
  }
}

rt::Task<void> Lifecycle::handle(messages::SuspendDisconnect m, ActorContext&) {
  XmppActor& actor = self();
  // A repeated suspend just updates the network_blocked flag. The teardown is not run again, and
  // the epoch stays the same.
  if (std::holds_alternative<ConnectionState::Suspended>(actor.state_tx.borrow()->value)) {
    actor.set_state(ConnectionState{ConnectionState::Suspended{m.network_blocked}});
    actor.publish_phase();
    co_return;
  }
  // Read before the state is replaced below, because the requeue near the end needs the account
  // that was in use.
  std::string account = actor.current_own_bare();

  // The detach has to be asked for while the sender still exists. Its result is ignored, as the
  // teardown goes on either way.
  if (actor.conn.sender) (void)actor.conn.sender->detach();
  // The owner task finishes the detach by itself.
  actor.owner_task.reset();
  actor.conn.sender.reset();
  jingle::clear_jingle_sessions(actor, "suspended");
  actor.chat_states.clear();
  if (actor.send_actor) {
    actor.send_actor->clear_context.do_send(send_scheduler::ClearSendContext{});
  }
  actor.set_state(ConnectionState{ConnectionState::Suspended{m.network_blocked}});
  ++actor.epoch;
  // Requests still waiting for an answer end here with a reason, because the stream that would
  // have brought it is gone.
  actor.conn.cancel_mam_collectors("MAM query cancelled: suspended");
  actor.conn.cancel_iq_waiters("iq cancelled: suspended");
  actor.session_generation->fetch_add(1);
  actor.session_tasks.abort_all();
  finish_muc_autojoin_sync(actor);
  if (actor.mds_sync_handle) {
    actor.mds_sync_handle->abort();
    actor.mds_sync_handle.reset();
  }
  ssn_flow::cancel_ssn_negotiations(actor);
  actor.publish_phase();
  // Moved into a local so that the member is already empty during the awaits below, and the wait
  // belongs to the owner task of this suspension.
  std::optional<rt::Notify> owner_done = std::exchange(actor.owner_done, std::nullopt);
  // A probe that is still running must not stop the next resume from starting its own.
  actor.resume_probe_running = false;
  base::log::info(kLogTarget,
                  "soft-detach: waiting for owner task to persist SM session under io.lock");

  // Comes after the session tasks were aborted, since those may have left sends half encrypted.
  auto requeueing = requeue_interrupted_encryption(std::move(account));
  co_await std::move(requeueing);
  auto clearing = tessarin_core::notify_seen::clear_connect_intent();
  co_await std::move(clearing);
  if (owner_done) {
    auto waiting = rt::timeout(owner_done->notified(), kOwnerDetachWait);
    (void)co_await std::move(waiting);
  }
}

// The checks run in a fixed order: a usable network, a connect already under way, then whether the
// session still counts as connected. Force skips the last two but not the network check.
void Lifecycle::handle(messages::SuspendReconnect m, ActorContext& ctx) {
  XmppActor& actor = self();
  if (!tessarin_core::network::xmpp_allowed()) {
    base::log::info(kSuspendLogTarget, "SuspendReconnect skipped: no usable network");
    const bool suspended =
        std::holds_alternative<ConnectionState::Suspended>(actor.state_tx.borrow()->value);
    // A suspended session stays suspended and is marked as blocked by the network. From another
    // state it goes to Idle.
    actor.set_state(suspended ? ConnectionState{ConnectionState::Suspended{true}}
                              : ConnectionState{ConnectionState::Idle{rt::now()}});
    actor.publish_phase();
    return;
  }
  if (!m.force) {
    std::optional<rt::Instant> since;
    if (const auto* connecting =
            std::get_if<ConnectionState::Connecting>(&actor.state_tx.borrow()->value)) {
      since = connecting->since;
    }
    if (since) {
      // A connect younger than kConnectWindow is left to finish. One that has reached the window
      // counts as stuck, and the code goes on to reconnect.
      const rt::Duration elapsed = rt::now() - *since;
      if (elapsed < supervision::kConnectWindow) {
        base::log::info(kSuspendLogTarget,
                        "SuspendReconnect coalesced: a connect started {} ago is still running",
                        supervision::duration_text(elapsed));
        return;
      }
      base::log::warn(kSuspendLogTarget,
                      "SuspendReconnect: prior connect has been running {} (> window); retrying",
                      supervision::duration_text(elapsed));
    }
  }
  if (!actor.connected() || m.force) {
    reconnect_now(actor, ctx, m.force);
    return;
  }
  // The stream may have survived the suspension: ask the server before reconnecting.
  if (actor.resume_probe_running) return;
  // Set before the probe starts, so a second resume returns above instead of starting another
  // probe or flushing the queues again.
  actor.resume_probe_running = true;
  std::optional<tessarin_proto::transport::XmppSender> sender;
  // A poisoned session gives the probe no sender, so it is not tested over a connection already
  // given up.
  if (actor.poisoned_epoch != actor.epoch) sender = actor.conn.sender;
  if (!actor.connected()) sender.reset();
  rt::spawn_detached(ctx.executor(),
                     run_resume_probe(std::move(sender), probe_domain(actor.current_own_bare()),
                                      *actor.self_addr, actor.last_inbound_at));
  // Queued sends and reactions go out at once, without waiting for the probe's verdict.
  flush_pending_send_queue(actor, ctx);
  flush_pending_reaction_queue(actor, ctx);
}

void Lifecycle::handle(messages::ResumeProbeFinished m, ActorContext& ctx) {
  XmppActor& actor = self();
  actor.resume_probe_running = false;
  if (!m.stale) {
    base::log::debug(kSuspendLogTarget, "suspend resume: server ping ok, connection is live");
    return;
  }
  // Another reconnect may have begun while the probe was running. Within the window it is left
  // alone, so that two connects do not compete.
  if (const auto* connecting =
          std::get_if<ConnectionState::Connecting>(&actor.state_tx.borrow()->value)) {
    if (rt::now() - connecting->since < supervision::kConnectWindow) return;
  }
  base::log::warn(
      kSuspendLogTarget,
      "suspend resume: server ping failed (stale); reconnecting (SM resume if possible)");
  reconnect_now(actor, ctx, false);
}

void Lifecycle::handle(messages::SuspendPersistSm m, ActorContext&) {
  XmppActor& actor = self();
  if (actor.conn.sender) {
    (void)actor.conn.sender->persist_sm(std::move(m.ack));
    return;
  }
  // Without a stream there is nothing to persist, so the acknowledgement is sent at once and the
  // requester is not left waiting.
  m.ack.send(std::monostate{});
}

void Lifecycle::handle(messages::PrimePushSession, ActorContext&) {
  base::log::debug(kSuspendLogTarget,
                   "PrimePushSession: live session is managed; nothing to prime");
}

}  // namespace tessarin_session::actor::handlers
