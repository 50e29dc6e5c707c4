// The owner task's stream events (Online, Disconnected, acknowledgements, stanzas), the
// acknowledgements applied to the tracked sends, and the resume replay's messages.

#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/managed_client_flags.hpp"
#include "tessarin_session/actor/bootstrap.hpp"
#include "tessarin_session/actor/handlers/lifecycle.hpp"
#include "tessarin_session/actor/handlers/online_flags.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/xep/0352_client_state_indication.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using tessarin_proto::managed_client::kStreamCsiKey;
using tessarin_proto::managed_client::kStreamRosterverKey;
using tessarin_proto::managed_client::kStreamSmKey;
using tessarin_proto::managed_client::StreamFeatureSupport;

constexpr std::string_view kRosterverNs = "urn:xmpp:features:rosterver";

bool stream_supports_csi(const xmpp::negotiation::StreamFeatures& features) {
  for (const xmpp::Element& feature : features.others) {
    if (xmpp::xep::csi::is_feature(feature)) return true;
  }
  return false;
}

bool stream_supports_rosterver(const xmpp::negotiation::StreamFeatures& features) {
  for (const xmpp::Element& feature : features.others) {
    // Name and namespace must both match; a "ver" element from another namespace does not count.
    if (feature.is("ver", kRosterverNs)) return true;
  }
  return false;
}

// The flags of the stream: known ones as they are; on a fresh bind the observed ones are
// stored; on a resumption without known ones the stored ones are read back (a key never written
// keeps the observed flag).
rt::Task<StreamFeatureSupport> resolve_flags(tessarin_data::db::Pool pool, bool resumed,
                                             StreamFeatureSupport observed,
                                             std::optional<StreamFeatureSupport> prior) {
  // Known flags come from the session being resumed, so the database is neither read nor written
  // for them.
  if (prior) co_return *prior;
  // Each key is paired with a pointer to its field, so one loop serves all flags; a new stored
  // flag needs just a new entry here.
  const std::pair<std::string_view, bool StreamFeatureSupport::*> keys[] = {
      {kStreamSmKey, &StreamFeatureSupport::sm},
      {kStreamCsiKey, &StreamFeatureSupport::csi},
      {kStreamRosterverKey, &StreamFeatureSupport::rosterver}};
  StreamFeatureSupport flags = observed;
  for (const auto& [key, flag] : keys) {
    // Fresh bind: csi observed as true is stored as "1" and returned as true; a failed write is
    // ignored and costs only a later resumption its stored value. Resumption: csi observed as
    // false but stored as on comes back as true, since a resumed stream may not announce its
    // features again.
    if (!resumed) {
      auto writing =
          tessarin_data::db::app_state::set(pool, std::string(key), observed.*flag ? "1" : "0");
      (void)co_await std::move(writing);
    } else {
      auto reading = tessarin_proto::managed_client::load_stream_flag(std::string(key));
      if (auto stored = co_await std::move(reading)) flags.*flag = *stored;
    }
  }
  co_return flags;
}

// Prepares the stored session state before the actor goes online. The order matters: the flags in
// the database are applied first, then the stream's features are settled, and handle_xmpp_online
// runs last with the results.
rt::Task<void> handle_online(XmppActor& actor, ActorContext& ctx, xmpp::stream::Online online,
                             bool resume_attempted) {
  actor.auth_negotiation = online.negotiation;
  actor.bus.do_send(tessarin_proto::events::PublishEvent::from(
      tessarin_proto::events::AuthNegotiated{online.negotiation}));
  // A reference into the actor, read only before the first suspension; after that another message
  // may have replaced the value.
  const auto& negotiation = *actor.auth_negotiation;
  // A resumption alone proves stream management, because resuming is part of it; the features need
  // not mention it.
  const StreamFeatureSupport observed{
      .sm = online.resumed ||
            negotiation.stream_management != xmpp::AuthNegotiation::StreamManagement::None ||
            online.features.sm,
      .csi = negotiation.csi_enabled || stream_supports_csi(online.features),
      .rosterver = stream_supports_rosterver(online.features),
  };
  std::optional<StreamFeatureSupport> prior;
  // Only a resumption may reuse the flags of the session the actor still holds. A fresh bind
  // leaves prior empty, so that resolve_flags stores what this stream offers.
  if (online.resumed) {
    if (auto session = actor.connected_session()) {
      prior = StreamFeatureSupport{session->sm, session->csi, session->rosterver};
    }
  }
  // Taken now because bound_jid is moved away at the end.
  const std::string own_bare = online.bound_jid.to_bare().str();

  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // A failed open is turned into the same result as failed preparation, so one check below covers
  // both.
  base::Result<void> prepared = pool ? base::ok() : base::Result<void>(pool.error());
  if (pool) {
    auto applying = apply_online_session_flags(*pool, actor.bus, own_bare, online.resumed);
    prepared = co_await std::move(applying);
  }
  // Going online over stale stored state is refused and the connection given up. The uses of the
  // pool further down also rely on this exit, since a failed open ends here.
  if (!prepared) {
    base::log::warn(kLogTarget, "online session-state reset failed: {}",
                    prepared.error().to_string());
    actor.poison_connection("database state reset failed", ctx, /*connect_ended=*/true);
    co_return;
  }
  auto resolving = resolve_flags(*pool, online.resumed, observed, prior);
  const StreamFeatureSupport flags = co_await std::move(resolving);
  actor.handle_xmpp_online(ctx, OnlineInputs{
                                    .bound_jid = std::move(online.bound_jid),
                                    .resumed = online.resumed,
                                    .sm = flags.sm,
                                    .csi = flags.csi,
                                    .rosterver = flags.rosterver,
                                    .resume_attempted = online.resume_attempted || resume_attempted,
                                    .sm_stream_id = std::move(online.sm_stream_id),
                                    .h = online.h,
                                });
}

void handle_sm_ack(XmppActor& actor, ActorContext& ctx, std::uint32_t h) {
  actor.apply_sm_ack(ctx, h, false);
  // Outside a replay, or while the replay waits for nothing, an acknowledgement only settles
  // sends. Otherwise it is the answer the replay waited for, and the replay may finish if its
  // rooms are seeded too.
  if (!actor.resume_replay) return;
  if (!actor.resume_replay->waiting()) return;
  actor.resume_replay->disarm();
  base::log::info(kLogTarget,
                  "resume replay: SM acknowledgement received after {} replayed element(s)",
                  actor.resume_replay->replayed);
  actor.maybe_finish_resume_replay(ctx);
}

rt::Task<void> route_live_stanza(XmppActor& actor, xmpp::Element stanza) {
  std::shared_ptr<InboundRoute> route = actor.route;
  // An empty result means that take_live kept the stanza, so nothing is left to route.
  std::optional<xmpp::Element> routed = route->take_live(actor, std::move(stanza));
  if (!routed) co_return;
  auto routing = route->resolve_and_route(actor, std::move(*routed), actor.routing_account());
  co_await std::move(routing);
}

}  // namespace

rt::Task<void> Lifecycle::handle(messages::XmppInboundEvent m, ActorContext& ctx) {
  XmppActor& actor = self();
  // An owner task that was replaced may still report the end of its stream, or its last
  // acknowledgement: those are not the current connection's. What it received is routed.
  const bool stale = m.owner != 0 && m.owner != actor.owners_started;
  // Without this check the late Disconnected of a replaced task would be handled as the end of the
  // new connection. Stanzas are let through because they were really received and would otherwise
  // be lost.
  if (stale && !std::holds_alternative<xmpp::stream::StanzaReceived>(m.event)) {
    base::log::debug(kLogTarget, "stream event of replaced owner task {} ignored", m.owner);
    co_return;
  }
  if (auto* online = std::get_if<xmpp::stream::Online>(&m.event)) {
    auto handling = handle_online(actor, ctx, std::move(*online), m.resume_attempted);
    co_await std::move(handling);
  } else if (auto* ended = std::get_if<xmpp::stream::Disconnected>(&m.event)) {
    auto handling = actor.handle_xmpp_disconnected(ctx, std::move(ended->error));
    co_await std::move(handling);
  } else if (auto* ack = std::get_if<xmpp::stream::SmAck>(&m.event)) {
    handle_sm_ack(actor, ctx, ack->h);
  } else {
    // Takes for granted that no other kind of event is left; std::get throws for any other, so a
    // new event type needs its own branch above.
    auto& received = std::get<xmpp::stream::StanzaReceived>(m.event);
    auto routing = route_live_stanza(actor, std::move(received.stanza));
    co_await std::move(routing);
  }
}

// Settles the sends the server has handled and, after a resumption, sends the rest again.
// Confirming has to come first, so that what lies at or below h is settled before the remainder
// goes back in the queue.
rt::Task<void> Lifecycle::handle(messages::ApplySmAck m, ActorContext& ctx) {
  namespace message = tessarin_data::db::message;
  XmppActor& actor = self();
  auto confirming = actor.confirm_sm_acked(m.account, m.sm_stream_id, m.h);
  co_await std::move(confirming);
  // On a running stream the sends above h are merely not acknowledged yet; queueing them again
  // would send them twice. Only a resumption shows that they were lost.
  if (!m.from_resumption) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "requeueing sends lost by the resume: db open failed");
    co_return;
  }

  // Requeueing and loading share one transaction, so no other writer can change the queue between
  // them. With h at 5, a send counted as 6 goes back in the queue and can be in the list that is
  // read next. The captured references stay valid because this task waits for the result.
  auto requeueing = pool->transaction(
      [&](SQLite::Database& db) -> base::Result<std::vector<message::StuckQueuedMessage>> {
        message::requeue_above(db, m.account, m.sm_stream_id, m.h);
        return message::load_queued_text(db, m.account, std::nullopt);
      });
  auto loaded = co_await std::move(requeueing);
  // After a failure nothing is resent from here.
  if (!loaded) {
    base::log::warn(kLogTarget, "requeueing sends lost by the resume failed: {}",
                    loaded.error().to_string());
    co_return;
  }
  if (!loaded->empty()) {
    base::log::info(kLogTarget, "resume: {} send(s) above h={} were never handled; resending",
                    loaded->size(), m.h);
  }
  for (auto& row : *loaded) {
    // A row that yields no command is passed over and the others are still sent.
    if (auto command = bootstrap::new_resend_command(std::move(row), m.account)) {
      route_send(actor, ctx, std::move(*command));
    }
  }
}

void Lifecycle::handle(messages::ResumeReplaySeeded m, ActorContext& ctx) {
  XmppActor& actor = self();
  // The rooms were collected for one connection; if the replay has ended or belongs to a newer
  // epoch, say 8 while the message says 7, they are dropped.
  if (!actor.resume_replay || actor.resume_replay->epoch != m.epoch) return;
  // The nicks are entered before the rooms are moved into the replay below, and before the replay
  // can finish.
  for (const auto& [room, nick] : m.rooms) actor.muc.ensure_room_nick(room, nick);
  base::log::info(kLogTarget,
                  "resume replay: seeded {} joined/autojoin candidate room(s) for epoch {}",
                  m.rooms.size(), m.epoch);
  actor.resume_replay->seeded_rooms = std::move(m.rooms);
  // A separate flag is needed because an empty room list is a valid answer and must not look like
  // one still to come.
  actor.resume_replay->rooms_seeded = true;
  // The seeding and the acknowledgement can arrive in either order, so both handlers try to finish
  // the replay.
  actor.maybe_finish_resume_replay(ctx);
}

void Lifecycle::handle(messages::ResumeReplayRequestFailed m, ActorContext& ctx) {
  // The epoch is handed on unchecked, unlike in ResumeReplaySeeded, so that fail_resume_replay can
  // tell which replay is meant.
  self().fail_resume_replay(ctx, m.epoch, "request_failed");
}

}  // namespace tessarin_session::actor::handlers
