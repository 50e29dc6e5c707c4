/*
 * Works out, from a stored record and the own account's JID and room nick, whose avatar a message
 * shows, which way it went and what type it is. The avatar lookup leaves the message alone and
 * returns nothing when no identity fits, while the room identity step overwrites three fields in
 * place.
 */
#include "tessarin_proto/wire/message.hpp"

#include "tessarin_proto/engine/upload.hpp"

namespace tessarin_proto::wire::message {

namespace {

using tessarin_core::enums::MessageType;
using tessarin_core::models::XmppMessage;

// The first matching test wins, so the order is the ranking: a sticker that also carries a media
// path stays a sticker, and text is what remains when nothing else is set.
MessageType type_of(const XmppMessage& m) {
  if (m.is_client_feedback) return MessageType::Unknown;
  if (!m.sticker_source.empty()) return MessageType::Sticker;
  if (!m.media_path.empty() || !m.image_source.empty()) {
    const std::string& source = !m.media_path.empty() ? m.media_path : m.image_source;
    return engine::upload::classify_media(!m.file_name.empty() ? m.file_name : source, m.mimetype);
  }
  if (m.location) return m.live_location ? MessageType::LiveLocation : MessageType::Location;
  if (m.roster_jid) return MessageType::RosterShare;
  return MessageType::Text;
}

}  // namespace

std::optional<SenderAvatarIdentity> sender_avatar_identity(
    const XmppMessage& message, const xmpp::BareJid& own_bare_jid,
    std::optional<std::string_view> own_room_nick) {
  const auto& sender = message.sender_id;
  if (message.kind != "groupchat") {
    if (!sender) return std::nullopt;
    if (const auto* bare = sender->bare()) return *bare;
    if (const auto* full = sender->occupant()) return full->to_bare();
    return std::nullopt;
  }
  const auto nick = sender ? sender->nick() : std::nullopt;
  // A known own nick decides alone; is_outgoing is consulted only without one.
  if (own_room_nick) {
    if (!nick) return std::nullopt;
    if (*nick == *own_room_nick) return own_bare_jid;
  } else if (message.is_outgoing) {
    return own_bare_jid;
  }
  const auto* room = message.chat_id.bare();
  if (!room || !nick) return std::nullopt;
  auto occupant = room->with_resource(*nick);
  if (!occupant) return std::nullopt;
  return std::move(*occupant);
}

void apply_room_identity(XmppMessage& message, std::string_view own_bare_jid,
                         std::string_view own_room_nick) {
  const auto& sender = message.sender_id;
  if (sender && (sender->raw() || sender->occupant())) {
    const std::optional<std::string> nick = sender->nick();
    // An empty own nick makes the message incoming, whatever the flag said before.
    message.is_outgoing = !own_room_nick.empty() && nick && *nick == own_room_nick;
  } else {
    message.is_outgoing = message.sender_str() == own_bare_jid;
  }
  message.sender_name = sender ? sender->short_name() : std::string();
  message.msg_type = type_of(message);
}

}  // namespace tessarin_proto::wire::message
