/*
 * Takes what the session receives and hands it on in two stages: interception first, which may
 * keep a stanza, then the InboundRoute for whatever is left. Stashed stanzas run through both
 * stages here; live ones get only the interception here and return to the caller. Presence runs
 * and decrypted messages go straight to the route. Device lists are stored by a detached task, so
 * the actor does not wait for them.
 */
#include "tessarin_session/actor/handlers/inbound.hpp"

#include <optional>
#include <utility>

#include "tessarin_core/time.hpp"
#include "tessarin_session/actor/intercept.hpp"
#include "tessarin_session/actor/omemo/devicelists.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::handlers {

XmppActor& Inbound::self() {
  return static_cast<XmppActor&>(*this);
}

std::optional<xmpp::Element> Inbound::handle(messages::InterceptInboundStanza m,
                                             ActorContext& ctx) {
  XmppActor& actor = self();
  // The time is stored before any filtering, so a stanza that the interception keeps still counts
  // as received.
  actor.last_inbound_at->store(static_cast<std::uint64_t>(tessarin_core::time::now_unix()));
  intercept::log_inbound_stanza(m.stanza);
  // The presence is only noted here and goes on to the interception below; the stanza is moved
  // last because these steps still read it.
  if (xmpp::stanza_kind(m.stanza) == xmpp::StanzaKind::Presence) {
    intercept::note_join_presence(actor, m.stanza);
  }
  actor.note_inbound_for_replay(ctx);
  return intercept::intercept_mam(actor, std::move(m.stanza));
}

rt::Task<void> Inbound::handle(messages::XmppInboundPresenceBatch m, ActorContext&) {
  XmppActor& actor = self();
  // The local shared pointer keeps the route alive while the task is suspended, even if the
  // actor's own pointer changes meanwhile.
  std::shared_ptr<InboundRoute> route = actor.route;
  auto routing = route->route_presences(actor, std::move(m.presences), actor.routing_account());
  co_await std::move(routing);
}

rt::Task<void> Inbound::handle(messages::InjectStashedStanza m, ActorContext&) {
  XmppActor& actor = self();
  auto stanza = xmpp::Element::parse(m.stanza_xml);
  // Text that does not parse, or whose root is not a stanza, is dropped without a log entry or a
  // reply.
  if (!stanza || !xmpp::stanza_kind(*stanza)) co_return;
  std::optional<xmpp::Element> left = intercept::intercept_mam(actor, std::move(*stanza));
  if (!left) co_return;
  std::shared_ptr<InboundRoute> route = actor.route;
  std::optional<xmpp::Element> routed = route->take_live(actor, std::move(*left));
  if (!routed) co_return;
  auto routing = route->resolve_and_route(actor, std::move(*routed), actor.routing_account());
  co_await std::move(routing);
}

rt::Task<void> Inbound::handle(messages::RouteDecryptedMessage m, ActorContext&) {
  XmppActor& actor = self();
  if (xmpp::stanza_kind(m.message) != xmpp::StanzaKind::Message) co_return;
  std::shared_ptr<InboundRoute> route = actor.route;
  auto routing =
      route->route_decrypted(actor, std::move(m.message), m.carbon, actor.routing_account());
  co_await std::move(routing);
}

void Inbound::handle(messages::PersistOmemoDevicelists m, ActorContext& ctx) {
  XmppActor& actor = self();
  std::optional<omemo::ActorOmemoTransport> transport;
  // Without a transport the task works on the stored lists alone. It is built here, while still on
  // the actor, since the detached task gets no reference to the actor.
  if (m.live) transport = omemo::omemo_transport(actor);
  rt::spawn_detached(ctx.executor(),
                     omemo::persist_omemo_devicelists(std::move(m.account), std::move(m.lists),
                                                      actor.bus, std::move(transport)));
}

}  // namespace tessarin_session::actor::handlers
