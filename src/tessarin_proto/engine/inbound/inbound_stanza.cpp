/*
 * Works out which piece of database context a stanza needs and fetches it. The helpers look at the
 * stanza alone: each names the one address worth looking up, or gives nothing when the stanza is
 * not of its kind. resolve() asks them in a fixed order, and the first answer decides the query
 * and the field it fills, `sender_is_group` or `chat`. Addresses are compared as normalised text,
 * in which a `/` means that the JID has a resource.
 */
#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"

#include <SQLiteCpp/Exception.h>

#include "tessarin_core/jid_text.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_proto/engine/inbound/message_retract.hpp"
#include "tessarin_proto/engine/inbound/presence.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"

namespace tessarin_proto::engine::inbound {

namespace {

// The normalised text of a JID attribute; nothing when absent or no valid JID.
std::optional<std::string> jid_attr(const xmpp::Element& stanza, std::string_view name) {
  auto text = stanza.attr(name);
  if (!text) return std::nullopt;
  auto jid = xmpp::Jid::parse(*text);
  if (!jid) return std::nullopt;
  return jid->str();
}

// Subscription requests, probes and error presences give false.
bool is_available_or_unavailable(const xmpp::Element& stanza) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Presence) return false;
  auto type = xmpp::presence_type(stanza);
  return type == xmpp::PresenceType::Available || type == xmpp::PresenceType::Unavailable;
}

// The partner a carbon wrapper names: the forwarded message's `from` for a received carbon,
// its `to` for a sent one.
std::optional<std::string> carbon_partner(const xmpp::Element& message) {
  // A child that is no carbon is passed over, and so is a carbon whose partner address is absent
  // or invalid. The caller cannot tell either case from a message without a carbon.
  for (const auto& child : message.children()) {
    auto carbon = xmpp::xep::carbons::Carbon::parse(child);
    if (!carbon) continue;
    bool received = carbon->direction == xmpp::xep::carbons::Direction::Received;
    if (auto partner = jid_attr(carbon->forwarded.message, received ? "from" : "to")) {
      return partner;
    }
  }
  return std::nullopt;
}

// For a presence that only a room may send (an occupant's, also one that claims to be our own,
// or an error presence, a join failure) from a full JID, the room's bare JID.
std::optional<std::string> room_only_presence_room(const xmpp::Element& stanza,
                                                   std::string_view own_bare_jid) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Presence) return std::nullopt;
  const bool occupant =
      is_available_or_unavailable(stanza) && xmpp::xep::muc::MucUser::first_of(stanza);
  if (!occupant && xmpp::presence_type(stanza) != xmpp::PresenceType::Error) return std::nullopt;
  auto from = jid_attr(stanza, "from");
  if (!from) return std::nullopt;
  std::string room = tessarin_core::bare_jid(*from);
  // Equal texts mean that `from` had no resource, so it names no occupant; bare_presence_sender
  // deals with available and unavailable presences of that kind.
  if (room == *from || room == own_bare_jid) return std::nullopt;
  return room;
}

// For a groupchat message from a bare JID that carries a moderation, that JID.
std::optional<std::string> moderating_sender(const xmpp::Element& stanza) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message ||
      xmpp::message_type(stanza) != xmpp::MessageType::Groupchat ||
      !message::carries_moderation(stanza)) {
    return std::nullopt;
  }
  auto from = jid_attr(stanza, "from");
  // An occupant writes from room/nick, so a resource here means that the room itself is not the
  // sender.
  if (!from || from->find('/') != std::string::npos) return std::nullopt;
  return from;
}

// For a message that forwards a mention from a room, the bare JID of its sender.
std::optional<std::string> mention_forward_sender(const xmpp::Element& stanza) {
  // The unwrapped message serves just as a test here; dispatch unwraps the stanza again to route
  // it.
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message ||
      !msg_parse::unwrap_mention_forward(stanza)) {
    return std::nullopt;
  }
  auto from = jid_attr(stanza, "from");
  if (!from) return std::nullopt;
  return tessarin_core::bare_jid(*from);
}

}  // namespace

std::optional<std::string> direct_peer_jid(const xmpp::Element& stanza,
                                           std::string_view own_bare_jid) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message ||
      xmpp::message_type(stanza) == xmpp::MessageType::Groupchat) {
    return std::nullopt;
  }
  // The carbon is asked first, because its outer `from` is the own account and says nothing of the
  // partner.
  auto partner = carbon_partner(stanza);
  if (!partner) {
    partner = jid_attr(stanza, "from");
    if (!partner) return std::nullopt;
    if (tessarin_core::bare_jid(*partner) == own_bare_jid) partner = jid_attr(stanza, "to");
  }
  if (!partner || partner->find('/') == std::string::npos ||
      tessarin_core::bare_jid(*partner) == own_bare_jid) {
    return std::nullopt;
  }
  return partner;
}

std::optional<std::string> bare_presence_sender(const xmpp::Element& stanza,
                                                std::string_view own_bare_jid) {
  if (!is_available_or_unavailable(stanza)) return std::nullopt;
  auto from = jid_attr(stanza, "from");
  if (!from || from->find('/') != std::string::npos || *from == own_bare_jid) {
    return std::nullopt;
  }
  return from;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return tessarin_core::runtime_fs::hex_lower(bytes);
}

base::Result<InboundStanza> InboundStanza::resolve(xmpp::Element stanza,
                                                   std::string_view own_bare_jid,
                                                   SQLite::Database& db) {
  namespace chat = tessarin_data::db::chat;
  InboundStanza out{.stanza = std::move(stanza)};
  // The order matters for a mention forward: from a full JID and not of type groupchat, it would
  // also pass as a direct message, `sender_is_group` would stay unset and dispatch would refuse
  // it.
  try {
    if (auto sender = bare_presence_sender(out.stanza, own_bare_jid)) {
      // No row stays distinct from false: in dispatch a known own nick can stand in for a missing
      // row, but not overrule a one-to-one chat.
      out.sender_is_group = chat::chat_is_group(db, own_bare_jid, *sender);
      if (out.sender_is_group.value_or(false)) out.form = Form::RoomPresence;
    } else if (auto room = room_only_presence_room(out.stanza, own_bare_jid)) {
      out.sender_is_group = chat::chat_is_group(db, own_bare_jid, *room);
    } else if (auto sender = mention_forward_sender(out.stanza)) {
      out.sender_is_group = chat::chat_is_group(db, own_bare_jid, *sender);
    } else if (auto peer = direct_peer_jid(out.stanza, own_bare_jid)) {
      std::string chat_id =
          chat::normalized_direct_chat_id(db, own_bare_jid, *peer, tessarin_core::bare_jid(*peer));
      // When the id does not parse, the form stays Plain and dispatch routes the message without a
      // chat hint.
      out.chat = tessarin_core::models::parse_jid<tessarin_core::models::ChatId>(chat_id);
      if (out.chat) out.form = Form::DirectChat;
    } else if (auto sender = moderating_sender(out.stanza)) {
      out.sender_is_group = chat::chat_is_group(db, own_bare_jid, *sender);
    }
  } catch (const SQLite::Exception& e) {
    // Exceptions of other types pass through. The stanza was moved into `out`, so a failed call
    // gives back just the error text.
    return base::fail(e.what());
  }
  return out;
}

}  // namespace tessarin_proto::engine::inbound
