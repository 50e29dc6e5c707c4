// The road of every outgoing message through the session actor: held in the offline send queue
// while there is no usable session, held for its room while the room is not joined, handed to
// the per-chat send actor, or sent by a task of the session itself; the take-backs and the
// stranded-send sweep.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_session/actor/bootstrap.hpp"
#include "tessarin_session/actor/handlers/outbound.hpp"
#include "tessarin_session/actor/send_flows.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using tessarin_core::controller::SendMessageCommand;
using tessarin_core::controller::SimpleResponse;

constexpr std::string_view kRoutingLogTarget = "tessarin_session::actor::handlers";
// The own-echo ids are emptied before an insert once they hold more than this many.
constexpr std::size_t kOwnEchoLimit = 256;

bool suspended(const XmppActor& actor) {
  return std::holds_alternative<ConnectionState::Suspended>(actor.state_tx.borrow()->value);
}

// The in-actor path: the session's own task sends the commands one after another.
rt::Task<void> run_sends_in_order(std::vector<SendMessageCommand> commands,
                                  ops::send::SendFlowCtx ctx) {
  for (auto& command : commands) {
    auto flowing = send_flows::run_send_flow(std::move(command), ctx);
    co_await std::move(flowing);
  }
}

void spawn_send(XmppActor& actor, ActorContext& ctx, std::vector<SendMessageCommand> commands) {
  auto session = actor.connected_session();
  if (!session || !actor.self_addr) return;
  if (session->sm && !session->sm_stream_id) {
    base::log::info(kRoutingLogTarget,
                    "send: stream management is on but the stream id is missing");
  }
  ops::send::SendFlowCtx flow{
      .sender = *actor.conn.sender,
      .session = rt::Recipient<messages::RequeuePendingSend>(*actor.self_addr),
      .account = session->bare_jid,
      .omemo_transport = omemo::omemo_transport(actor),
      .bus = actor.bus,
      .sm_stream_id = session->sm_stream_id,
      .room_nicks = actor.muc.room_nicks(),
      .session_actor = actor.self_addr,
  };
  rt::spawn_detached(ctx.executor(), run_sends_in_order(std::move(commands), std::move(flow)));
}

rt::Task<void> resolve_offline_queue(std::string account, std::vector<SendMessageCommand> commands,
                                     rt::Addr<XmppActor> actor) {
  std::set<std::string> joined;
  if (auto pool = co_await tessarin_data::db::open()) {
    auto loading = tessarin_data::db::chat::load_connected_muc_ids(*pool, account);
    if (auto rooms = co_await std::move(loading)) joined.insert(rooms->begin(), rooms->end());
  }
  auto resolving =
      actor.send(messages::FlushPendingSendsResolved{std::move(joined), std::move(commands)});
  (void)co_await std::move(resolving);
}

rt::Task<void> sweep_stranded_sends(std::string account, rt::Addr<XmppActor> actor,
                                    std::optional<std::string> stream) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return;
  auto claiming = tessarin_data::db::message::claim_stale_sends(*pool, account, std::move(stream));
  auto batch = co_await std::move(claiming);
  if (!batch) {
    base::log::warn(kRoutingLogTarget, "send retry: claim_stale_sends failed: {}",
                    batch.error().to_string());
    co_return;
  }
  if (batch->text.empty() && batch->media.empty()) co_return;
  auto dispatching = bootstrap::dispatch_resend_batch(std::move(*batch), account, actor, *pool);
  co_await std::move(dispatching);
}

}  // namespace

XmppActor& Outbound::self() {
  return static_cast<XmppActor&>(*this);
}

rt::Task<SimpleResponse> Outbound::handle(messages::SendMessage m, ActorContext& ctx) {
  XmppActor& actor = self();
  const std::string chat = m.command.chat_id.str();
  if (suspended(actor) || !actor.conn.sender) {
    actor.send_queues.pending_sends.push_back(std::move(m.command));
  } else if (m.command.is_group) {
    // The room check: only a room recorded as joined gets the send now.
    const std::string account = actor.current_own_bare();
    bool joined = false;
    if (auto pool = co_await tessarin_data::db::open()) {
      auto reading = tessarin_data::db::chat::muc_connection_state(*pool, account, chat);
      auto state = co_await std::move(reading);
      joined = state && *state && (*state)->connected;
    }
    if (joined) {
      route_send(actor, ctx, std::move(m.command));
    } else {
      queue_muc_send_and_rejoin(actor, ctx, std::move(m.command));
    }
  } else {
    route_send(actor, ctx, std::move(m.command));
  }
  // A sent message carries the active chat state. The setting lives in a file: it is read off
  // the event loop, after the routing so that later sends cannot overtake this one.
  const bool typing = co_await rt::spawn_blocking(
      [] { return tessarin_core::settings::send_typing_notifications(); });
  if (typing) {
    self().chat_states.entries[chat].last_state = xmpp::xep::chat_states::ChatState::Active;
  }
  co_return SimpleResponse::ok();
}

void Outbound::handle(messages::FlushPendingSendsResolved m, ActorContext& ctx) {
  XmppActor& actor = self();
  std::vector<SendMessageCommand> kept;
  for (auto& command : m.commands) {
    if (command.is_group && !m.joined_rooms.contains(command.chat_id.str())) {
      queue_muc_send_and_rejoin(actor, ctx, std::move(command));
    } else {
      kept.push_back(std::move(command));
    }
  }
  for (auto& command : kept) route_send(actor, ctx, std::move(command));
}

rt::Task<void> Outbound::handle(messages::RequeuePendingSend m, ActorContext&) {
  const std::string account = m.command.account;
  if (account.empty()) co_return;
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return;
  auto requeueing =
      tessarin_data::db::message::requeue_if_pending(*pool, account, m.command.local_id.str());
  auto changed = co_await std::move(requeueing);
  if (changed && *changed) self().send_queues.pending_sends.push_back(std::move(m.command));
}

void Outbound::handle(messages::RecoverPendingGroupSend m, ActorContext& ctx) {
  if (m.command.is_group) {
    queue_muc_send_and_rejoin(self(), ctx, std::move(m.command));
  } else {
    self().send_queues.pending_sends.push_back(std::move(m.command));
  }
}

void Outbound::handle(messages::RetrySends, ActorContext& ctx) {
  retry_stranded_sends(self(), ctx);
}

void route_send(XmppActor& actor, ActorContext& ctx, SendMessageCommand command) {
  if (!command.is_group) {
    auto& ids = actor.send_queues.own_echo_ids;
    if (ids.size() > kOwnEchoLimit) ids.clear();
    ids.insert(command.local_id.str());
  }
  if (actor.send_actor) {
    actor.send_actor->enqueue.do_send(send_scheduler::EnqueueSend{std::move(command)});
    return;
  }
  if (actor.connection_usable()) {
    std::vector<SendMessageCommand> commands;
    commands.push_back(std::move(command));
    spawn_send(actor, ctx, std::move(commands));
    return;
  }
  actor.send_queues.pending_sends.push_back(std::move(command));
}

void queue_muc_send_and_rejoin(XmppActor& actor, ActorContext&, SendMessageCommand command) {
  const std::string room = command.chat_id.str();
  actor.muc.hold_room_send(room, std::move(command));
  if (!actor.connection_usable()) return;
  std::string nick;
  if (auto recorded = actor.muc.room_nick_cloned(room)) {
    nick = std::move(*recorded);
  } else {
    const std::string account = actor.current_own_bare();
    nick = account.substr(0, account.find('@'));
  }
  actor.muc.ensure_room_nick(room, std::move(nick));
  // The room's recovery (a self-ping, or a rejoin when the ping shows the room lost) belongs to
  // the group-chat flows, which release the held sends once the room is joined.
}

void flush_pending_send_queue(XmppActor& actor, ActorContext& ctx) {
  if (suspended(actor) || actor.send_queues.pending_sends.empty() || !actor.conn.sender) return;
  if (!actor.self_addr) return;
  auto commands = std::exchange(actor.send_queues.pending_sends, {});
  rt::spawn_detached(ctx.executor(), resolve_offline_queue(actor.current_own_bare(),
                                                           std::move(commands), *actor.self_addr));
}

void retry_stranded_sends(XmppActor& actor, ActorContext& ctx) {
  if (suspended(actor) || !actor.conn.sender || !actor.self_addr) return;
  const std::string account = actor.current_own_bare();
  if (account.empty()) return;
  std::optional<std::string> stream;
  if (auto session = actor.connected_session(); session && session->sm) {
    stream = session->sm_stream_id;
  }
  rt::spawn_detached(ctx.executor(), sweep_stranded_sends(account, *actor.self_addr, stream));
}

}  // namespace tessarin_session::actor::handlers
