#pragma once

// The session actor as the connection owner task and its helpers see it: one recipient per
// message they send. Made from the address of any actor that handles them all.

#include <cstdint>
#include <string_view>

#include "rt/actor.hpp"
#include "tessarin_session/actor/messages.hpp"

namespace tessarin_session::actor {

// The log target of the owner task and the session's other helpers.
inline constexpr std::string_view kLogTarget = "tessarin_session::actor";

struct SessionLink {
  rt::Recipient<messages::PoisonConnection> poison;
  rt::Recipient<messages::SetSmCell> set_sm_cell;
  rt::Recipient<messages::InterceptInboundStanza> intercept;
  rt::Recipient<messages::XmppInboundEvent> inbound_event;
  rt::Recipient<messages::XmppInboundPresenceBatch> presence_batch;
  rt::Recipient<messages::InjectStashedStanza> inject_stashed;
  rt::Recipient<messages::OutboundTransportFailed> transport_failed;
  rt::Recipient<messages::OutboundTransportSent> transport_sent;
  rt::Recipient<messages::OutboundStanzaSequenced> stanza_sequenced;
  // Which owner task the link was made for, stamped on its stream events so that the session
  // can tell the events of a replaced owner task; 0 when not told.
  std::uint64_t owner = 0;

  template <class A>
  static SessionLink of(const rt::Addr<A>& session) {
    return SessionLink{
        rt::Recipient<messages::PoisonConnection>(session),
        rt::Recipient<messages::SetSmCell>(session),
        rt::Recipient<messages::InterceptInboundStanza>(session),
        rt::Recipient<messages::XmppInboundEvent>(session),
        rt::Recipient<messages::XmppInboundPresenceBatch>(session),
        rt::Recipient<messages::InjectStashedStanza>(session),
        rt::Recipient<messages::OutboundTransportFailed>(session),
        rt::Recipient<messages::OutboundTransportSent>(session),
        rt::Recipient<messages::OutboundStanzaSequenced>(session),
    };
  }
};

}  // namespace tessarin_session::actor
