#pragma once

// One received stanza with the little database context it needs: whether its sender is a
// stored group chat, and under which chat id a one-to-one conversation is kept. Part of
// tessarin_proto::engine::inbound.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace tessarin_proto::engine::inbound {

struct InboundStanza {
  enum class Form : std::uint8_t {
    // Everything else, also a direct-chat candidate whose chat id is no JID.
    Plain,
    // A one-to-one message whose partner is a full JID other than the own account.
    DirectChat,
    // A presence from a bare JID that the chats table records as a group chat.
    RoomPresence
  };

  xmpp::Element stanza;
  Form form = Form::Plain;
  // The chat of the direct-chat form.
  std::optional<tessarin_core::models::ChatId> chat;
  // What the chats table says of the sender's bare JID, when it was looked up: true for a
  // group chat, false for a one-to-one chat; none when there is no row or no lookup. Looked
  // up for a room presence, for an occupant presence (also one that claims to be our own,
  // status 110) and for an error presence from a full JID, so that only a stored group chat or
  // a room being joined is taken for a room; for a
  // message that forwards a mention from a room, which only a stored group chat may send; and
  // for a groupchat message from a bare JID that carries a moderation, which likewise only a
  // stored group chat may send.
  std::optional<bool> sender_is_group;

  // Reads the stanza's context with at most one query on `db`, a connection the caller holds:
  // run it inside a pool's run(). Fails with the database error's text.
  static base::Result<InboundStanza> resolve(xmpp::Element stanza, std::string_view own_bare_jid,
                                             SQLite::Database& db);
};

// The conversation partner of a one-to-one message (also inside a carbon) as a full JID
// text, when it is not the own account; nothing otherwise and for groupchat messages.
std::optional<std::string> direct_peer_jid(const xmpp::Element& stanza,
                                           std::string_view own_bare_jid);

// The `from` of an available or unavailable presence, when it is a bare JID other than the
// own bare JID.
std::optional<std::string> bare_presence_sender(const xmpp::Element& stanza,
                                                std::string_view own_bare_jid);

// Two lower-case hexadecimal digits per byte, in byte order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tessarin_proto::engine::inbound
