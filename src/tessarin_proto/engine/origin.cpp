/*
 * Decides by comparing addresses alone whether a sender may make a claim. Both validators return a
 * base::Result whose error text names the sender, and they differ on a missing one: the carbon
 * check accepts it, the room check refuses it.
 */
#include "tessarin_proto/engine/origin.hpp"

#include "tessarin_core/jid_text.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::engine::origin {

std::string describe(const std::optional<xmpp::Jid>& jid) {
  return jid ? jid->str() : "<none>";
}

bool is_own_bare(const std::optional<xmpp::Jid>& jid, std::string_view own_bare_jid) {
  if (!jid) return true;
  if (own_bare_jid.empty()) return false;
  return tessarin_core::bare_jid(jid->str()) == own_bare_jid;
}

base::Result<void> validate_carbon_sender(const xmpp::Element& message,
                                          std::string_view own_bare_jid) {
  auto from = xmpp::stanza_from(message);
  // stanza_from keeps two cases apart: an absent "from" is a success without a JID and passes
  // here, while an unparsable one is a failure and goes on to the wrapper search.
  if (from && is_own_bare(*from, own_bare_jid)) return base::ok();
  for (const auto& child : message.children()) {
    if (child.ns() == kCarbonsNs && (child.name() == "sent" || child.name() == "received")) {
      std::string sender = from ? describe(*from) : std::string(message.attr("from").value_or(""));
      return base::fail("carbon from " + sender + " is not our own bare JID " +
                        std::string(own_bare_jid));
    }
  }
  return base::ok();
}

bool is_room_bare(const std::optional<xmpp::Jid>& jid) {
  // A slash can only introduce the resource, as neither the local part nor the domain may contain
  // one.
  return jid && jid->str().find('/') == std::string::npos;
}

base::Result<void> validate_room_authority(const std::optional<xmpp::Jid>& sender) {
  if (is_room_bare(sender)) return base::ok();
  return base::fail(describe(sender) + " is an occupant JID, not the room itself");
}

}  // namespace tessarin_proto::engine::origin
