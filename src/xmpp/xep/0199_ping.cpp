/*
 * Builds a ping request and recognises one, as a whole IQ or as the bare payload.
 */
#include "xmpp/xep/0199_ping.hpp"

#include "xmpp/stanza.hpp"

namespace xmpp::xep::ping {

Element make_ping(std::string id, const Jid& to) {
  return make_iq(IqType::Get, std::move(id))
      .set_attr("to", to.str())
      .append(Element("ping", std::string(kNs)));
}

bool is_ping(const Element& iq) {
  // The type test keeps a result or error that echoes the ping from counting as a request.
  return stanza_kind(iq) == StanzaKind::Iq && iq_type(iq) == IqType::Get &&
         iq.has_child("ping", kNs);
}

bool is_ping_payload(const Element& element) {
  return element.is("ping", kNs);
}

}  // namespace xmpp::xep::ping
