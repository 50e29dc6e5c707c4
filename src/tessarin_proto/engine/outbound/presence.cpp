// The presence, room join, blocking and invitation builders of
// tessarin_proto::engine::outbound.

#include "tessarin_proto/engine/inbound/iq.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0115_caps.hpp"
#include "xmpp/xep/0155_stanza_session_negotiation.hpp"
#include "xmpp/xep/0191_blocking.hpp"
#include "xmpp/xep/0249_direct_muc_invitations.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"
#include "xmpp/xep/0319_idle.hpp"

namespace tessarin_proto::engine::outbound {

namespace {

// room + "/" + nick as a JID; nothing for an empty nick or an address that does not parse.
std::optional<xmpp::Jid> occupant(std::string_view room, std::string_view nick) {
  // Tested before joining, since an empty nick would leave just the room and a trailing slash.
  if (nick.empty()) return std::nullopt;
  // Room and nick are parsed as one address, so a nick that is not valid as a resource is refused
  // here too.
  auto jid = xmpp::Jid::parse(std::string(room) + "/" + std::string(nick));
  if (!jid) return std::nullopt;
  return std::move(*jid);
}

// Shared by block and unblock, which differ in the element `name`. The IQ has no `to`, so the
// user's own server handles it for the account. A JID that does not parse must give nothing rather
// than an empty item list: an unblock without items lifts every block.
std::optional<xmpp::Element> blocking_iq(std::string iq_id, std::string_view name,
                                         std::string_view jid_text) {
  auto jid = xmpp::Jid::parse(jid_text);
  if (!jid) return std::nullopt;
  return xmpp::make_iq(xmpp::IqType::Set, std::move(iq_id))
      .append(xmpp::xep::blocking::make_items(name, {std::move(*jid)}));
}

}  // namespace

// Appends to `presence` in place, in a fixed order: caps, avatar, show, status, priority, idle.
// Contacts and rooms get the same details because both builders of available presence pass through
// here.
void decorate_available(xmpp::Element& presence, const PresenceDetails& details) {
  namespace caps = xmpp::xep::caps;
  // The hash is computed anew on each call from the current disco info, so a setting that changes
  // the advertised features shows in the next presence. It has to match what the client answers to
  // a disco query, or receivers cannot verify it.
  const caps::Caps c{"sha-1", std::string(xmpp::xep::ssn::kProjectUri),
                     caps::sha1_ver(inbound::iq::client_disco_info())};
  presence.append(c.to_element());
  // Written even without a photo; the update element is then empty.
  presence.append(details.avatar.to_element());
  // No show element means plainly available.
  if (details.show) {
    presence.append(xmpp::Element("show", std::string(xmpp::ns::kClient))
                        .append_text(xmpp::show_name(*details.show)));
  }
  if (details.status && !details.status->empty()) {
    presence.append(
        xmpp::Element("status", std::string(xmpp::ns::kClient)).append_text(*details.status));
  }
  // Written even when it is 0, which is also what a missing element would mean.
  presence.append(xmpp::Element("priority", std::string(xmpp::ns::kClient))
                      .append_text(std::to_string(details.priority)));
  if (details.idle_since) {
    // make_idle can yield nothing for a time; the presence then goes out without the idle element.
    if (auto idle = xmpp::xep::idle::make_idle(*details.idle_since))
      presence.append(std::move(*idle));
  }
}

// An unavailable presence ignores `details` altogether. Neither form has a `to`, so the server
// distributes it to the contacts.
xmpp::Element build_presence(bool available, PresenceDetails details) {
  if (!available) return xmpp::make_presence(xmpp::PresenceType::Unavailable);
  auto presence = xmpp::make_presence(xmpp::PresenceType::Available);
  decorate_available(presence, details);
  return presence;
}

// Unlike build_muc_join this adds no MUC element, which is what marks a presence as a request to
// enter. It is meant for a room the user is already in.
std::optional<xmpp::Element> build_muc_presence_update(std::string_view room, std::string_view nick,
                                                       PresenceDetails details) {
  auto to = occupant(room, nick);
  if (!to) return std::nullopt;
  auto presence = xmpp::make_presence(xmpp::PresenceType::Available).set_attr("to", to->str());
  decorate_available(presence, details);
  return presence;
}

// A join carries neither caps nor show, status or priority. With `no_history` the MUC element asks
// for a history of 0 stanzas.
std::optional<xmpp::Element> build_muc_join(
    std::string_view room, std::string_view nick, bool no_history,
    const std::optional<xmpp::xep::vcard_update::VcardUpdate>& avatar) {
  auto to = occupant(room, nick);
  if (!to) return std::nullopt;
  auto presence = xmpp::make_presence(xmpp::PresenceType::Available)
                      .set_attr("to", to->str())
                      .append(xmpp::xep::muc::make_join(no_history));
  // Without a value there is no update element, whereas decorate_available writes an empty one.
  if (avatar) presence.append(avatar->to_element());
  return presence;
}

// The empty item list gives a bare blocklist element, the form of the query.
xmpp::Element build_blocklist_request(std::string iq_id) {
  return xmpp::make_iq(xmpp::IqType::Get, std::move(iq_id))
      .append(xmpp::xep::blocking::make_items("blocklist", {}));
}

std::optional<xmpp::Element> build_block_iq(std::string iq_id, std::string_view jid) {
  return blocking_iq(std::move(iq_id), "block", jid);
}

std::optional<xmpp::Element> build_unblock_iq(std::string iq_id, std::string_view jid) {
  return blocking_iq(std::move(iq_id), "unblock", jid);
}

std::optional<xmpp::Element> build_direct_invite(std::string_view invitee, std::string_view room,
                                                 std::string_view reason) {
  auto to = xmpp::Jid::parse(invitee);
  auto room_jid = xmpp::Jid::parse(room);
  // Both addresses must parse; otherwise no invitation is built.
  if (!to || !room_jid) return std::nullopt;
  namespace invite = xmpp::xep::direct_invite;
  xmpp::Element x{std::string(invite::kElement), std::string(invite::kNs)};
  x.set_attr("jid", room_jid->str());
  // An empty reason is left out instead of being written as an empty attribute.
  if (!reason.empty()) x.set_attr("reason", std::string(reason));
  // The private element keeps the server from copying the invitation to the user's other devices
  // as a carbon.
  return xmpp::make_message(xmpp::MessageType::Chat)
      .set_attr("to", to->str())
      .append(xmpp::Element("private", std::string(xmpp::xep::carbons::kNs)))
      .append(std::move(x));
}

}  // namespace tessarin_proto::engine::outbound
