#include "tessarin_proto/engine/inbound/dispatch.hpp"

#include "tessarin_proto/engine/inbound/iq.hpp"
#include "tessarin_proto/engine/inbound/presence.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::engine::inbound {

InboundOutcome route_stanza_with_context(InboundStanza stanza, std::string_view own_bare_jid,
                                         std::string_view own_nick,
                                         message::MessageProvenance provenance) {
  (void)provenance;
  auto kind = xmpp::stanza_kind(stanza.stanza);
  if (!kind) return {};
  switch (*kind) {
    case xmpp::StanzaKind::Iq:
      return iq::ParsedIq::from(stanza.stanza).handle(own_bare_jid);
    case xmpp::StanzaKind::Presence:
      if (stanza.form == InboundStanza::Form::RoomPresence) {
        return presence::route_room_presence(stanza.stanza, own_bare_jid);
      }
      // A stored group chat confirms the own occupant; a room with no chat row yet does while
      // it is being joined (the session knows our nick there); a one-to-one chat never does.
      return presence::route_presence(stanza.stanza, own_bare_jid,
                                      stanza.sender_is_group.value_or(!own_nick.empty()));
    case xmpp::StanzaKind::Message:
      break;
  }
  return {};
}

}  // namespace tessarin_proto::engine::inbound
