#include "tessarin_session/actor/handlers/outbound.hpp"

#include "base/log.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

constexpr std::string_view kTarget = "tessarin_session::actor::handlers";

}  // namespace

void Outbound::handle(messages::OutboundTransportFailed m, ActorContext&) {
  base::log::warn(kTarget, "outbound transport failed chat={} temp_id={} err={}",
                  m.tracked.command.chat_id.str(), m.tracked.command.local_id.str(), m.error);
}

void Outbound::handle(messages::OutboundTransportSent m, ActorContext&) {
  base::log::debug(kTarget, "outbound transport sent chat={} temp_id={}",
                   m.tracked.command.chat_id.str(), m.tracked.command.local_id.str());
}

void Outbound::handle(messages::OutboundStanzaSequenced m, ActorContext&) {
  base::log::debug(kTarget, "outbound stanza sequenced temp_id={} seq={}",
                   m.tracked.command.local_id.str(), m.position.seq);
}

void route_send(XmppActor&, ActorContext&, tessarin_core::controller::SendMessageCommand) {}

void flush_pending_send_queue(XmppActor&, ActorContext&) {}

void flush_pending_reaction_queue(XmppActor&, ActorContext&) {}

void retry_stranded_sends(XmppActor&, ActorContext&) {}

}  // namespace tessarin_session::actor::handlers
