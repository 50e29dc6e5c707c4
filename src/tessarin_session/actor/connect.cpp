// The one place where the session starts a connection: the end of whatever is left of the
// previous one, the connecting state, and a new owner task with a new outbound queue.

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/sm/resource.hpp"
#include "tessarin_session/actor/jingle.hpp"
#include "tessarin_session/actor/owner_lock.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor {
namespace {

constexpr std::string_view kHandlersTarget = "tessarin_session::actor::handlers";

}  // namespace

messages::SimpleResponse XmppActor::start_stored_connection(Context& ctx,
                                                            messages::StartStoredConnection m) {
  using messages::SimpleResponse;
  // Checked before anything is touched, so a suspended session keeps its state. The caller still
  // gets ok, because ignoring the request is not a failure.
  if (std::holds_alternative<ConnectionState::Suspended>(state_tx.borrow()->value)) {
    base::log::info(kHandlersTarget,
                    "stored connection start ignored: suspended; SuspendReconnect reconnects");
    return SimpleResponse::ok();
  }
  // Refused before the epoch changes or any waiter is cancelled. The message depends on the cause:
  // no network at all, or a network the settings do not allow.
  if (!tessarin_core::network::xmpp_allowed()) {
    set_state(ConnectionState{ConnectionState::Idle{rt::now()}});
    publish_phase();
    return SimpleResponse::failure(tessarin_core::network::current() ==
                                           tessarin_core::network::NetworkKind::Offline
                                       ? "No network connection"
                                       : "Mobile data is disabled; connect to Wi-Fi to sign in");
  }

  muc.replace_room_nicks(m.room_nicks);
  set_state(ConnectionState{ConnectionState::Connecting{rt::now()}});
  publish_phase();
  // Work tagged with the earlier number can now be told apart from work of this attempt.
  ++epoch;
  resume_probe_running = false;
  fatal_stop = false;
  // The collectors and waiters are not bound to a stream, so without these two calls their callers
  // would go on waiting for answers the old connection can no longer deliver.
  conn.cancel_mam_collectors("MAM query cancelled: reconnect started");
  conn.cancel_iq_waiters("iq cancelled: reconnect started");
  last_inbound_at->store(0);

  // The old owner's handle is copied and its task taken out before conn.sender is reset, so both
  // can still be used for an orderly end. When no owner task exists, there is nothing to hand
  // over.
  std::optional<PreviousOwner> previous;
  if (owner_task) {
    previous = PreviousOwner{conn.sender, *std::exchange(owner_task, std::nullopt)};
  }
  conn.sender.reset();
  jingle::clear_jingle_sessions(*this, "reconnect_started");
  chat_states.clear();
  if (send_actor) send_actor->clear_context.do_send(send_scheduler::ClearSendContext{});
  state_tx.send_modify([](ConnectionState& state) { state.drop_session(); });
  publish_phase();
  sm_cell.reset();
  if (sm_registry_tx) sm_registry_tx->send(std::nullopt);

  // The old connection is gone whatever follows; its owner task is let go in order.
  auto refuse = [&](std::string message) {
    // Every refusal after this point must go through here: the old owner was already taken out of
    // the actor, and would otherwise be left without anyone to end it. The state also has to leave
    // Connecting again.
    if (previous) {
      rt::spawn_detached(ctx.executor(),
                         teardown_previous_owner(std::move(previous->sender), previous->task));
    }
    set_state(ConnectionState{ConnectionState::Idle{rt::now()}});
    publish_phase();
    return SimpleResponse::failure(std::move(message));
  };
  auto jid = xmpp::Jid::parse(m.jid);
  if (!jid) return refuse("invalid JID '" + m.jid + "': " + jid.error().to_string());
  const xmpp::BareJid bare = jid->to_bare();
  base::log::info(kLogTarget, "connecting as {}", bare.str());
  // The resource comes from session_resource; one included in the requested JID is dropped by
  // to_bare.
  const std::string full_text = bare.str() + "/" + tessarin_proto::sm::session_resource();
  auto full = xmpp::FullJid::parse(full_text);
  if (!full) return refuse("invalid JID '" + full_text + "': " + full.error().to_string());

  // The actor keeps the sending end and the new owner task gets the receiving end, so nothing
  // queued for the old connection reaches the new one.
  auto [sender, receiver] = tessarin_proto::transport::XmppSender::channel();
  conn.sender = sender;
  bus.do_send(tessarin_proto::events::PublishEvent::from(
      tessarin_proto::events::ConnectionChanged{.connected = false, .jid = bare.str()}));
  // Renewed before the spawn, because the owner task is given a copy of this very signal.
  owner_done = rt::Notify();
  owner_account = bare.str();
  SessionLink link = SessionLink::of(ctx.address());
  // Each owner gets a number of its own, raised before use.
  link.owner = ++owners_started;
  // The previous owner is passed along with the new inputs, so here its teardown is not started
  // separately as it is in refuse.
  owner_task = spawn_owner(ctx.executor(),
                           OwnerTaskInputs{
                               .account = bare.str(),
                               .full_jid = std::move(*full),
                               .password = std::move(m.password),
                               .force_fresh = m.force_fresh,
                               .outbound = std::move(receiver),
                               .owner_exit = *owner_done,
                               .session = std::move(link),
                               .outbound_counter = telemetry.outbound_stanzas,
                               .data_usage = data_usage,
                               .server = server,
                           },
                           std::move(previous));
  // Held as pending only; nothing is saved at this point, when the server has not yet accepted the
  // login.
  pending_credentials = PendingCredentials{bare.str(), std::move(m.password_to_save)};
  return SimpleResponse::ok();
}

}  // namespace tessarin_session::actor
