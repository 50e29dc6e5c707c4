/*
 * Carries a room from joined to synchronised. A join confirmation starts the room's archive
 * catch-up, strikes the room off the awaited set in `actor.muc` and announces it connected. When
 * the last awaited room is struck off, the join phase closes and the range syncs are requested.
 */
#include "tessarin_session/actor/muc_autojoin.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor {

namespace {

constexpr std::string_view kAutojoinLogTarget = "tessarin_session::actor::muc_autojoin";
constexpr std::string_view kCatchupLogTarget = "tessarin_session::actor";

namespace events = tessarin_proto::events;

}  // namespace

void finish_muc_autojoin_sync(XmppActor& actor) {
  // Closing also tells whether the phase was open, so a second call announces nothing and requests
  // no further syncs.
  if (!actor.muc.close_autojoin_sync()) return;
  base::log::info(kAutojoinLogTarget, "MUC autojoin sync finished");
  actor.bus.do_send(
      events::PublishEvent::from(events::SyncFinished{.sync_type = events::SyncType::MucJoin}));
  if (actor.connected() && actor.poisoned_epoch != actor.epoch) {
    InboundRecipients::post(actor.inbound_recipients.range_sync,
                            messages::EnqueueMucRangeSync{.reason = "autojoin-done"},
                            "EnqueueMucRangeSync");
  }
}

void mark_muc_runtime_connected(XmppActor& actor, const std::string& room, bool start_catchup) {
  if (start_catchup) spawn_room_catchup(actor, room);
  // Only a room still awaited can end the phase; a repeated confirmation skips this block but is
  // announced connected all the same.
  if (actor.muc.resolve_autojoin_room(room)) {
    base::log::debug(kAutojoinLogTarget, "MUC autojoin resolved joined: {}", room);
    if (!actor.muc.awaits_autojoin_rooms()) finish_muc_autojoin_sync(actor);
  }
  std::vector<events::AppEvent> connected;
  connected.emplace_back(events::MucConnectionChanged{.chat_id = room, .connected = true});
  inbound::publish_in_outcome_order(actor, std::move(connected));
}

void spawn_room_catchup(XmppActor& actor, const std::string& room) {
  base::log::info(kCatchupLogTarget, "MAM catch-up enqueue: room={} source=join-confirm", room);
  const std::string account = actor.current_own_bare();
  // Both early returns come before `syncing = true` is announced, so no room is shown syncing
  // without work behind it.
  if (!actor.catchup_tx) return;
  auto jid = xmpp::BareJid::parse(room);
  if (!jid) return;
  actor.bus.do_send(
      events::PublishEvent::from(events::MucSyncStateChanged{.chat_id = room, .syncing = true}));
  // Built while `jid` still holds the room: the send below moves it away.
  RoomSyncGuard guard(*jid, actor.bus);
  // A closed channel means the worker has ended: the work is dropped with its guard.
  (void)actor.catchup_tx->send(CatchupWork{std::move(*jid), account, std::move(guard)});
}

void sweep_unjoined_autojoin_rooms(XmppActor&, ActorContext&) {}

}  // namespace tessarin_session::actor
