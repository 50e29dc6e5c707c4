#pragma once

// Reading what a received message says about itself: its conversation, sender and direction,
// its stanza and origin ids, its reply reference, the fallback text of the extensions it
// carries, and the room message a mention notification forwards.

#include <optional>
#include <string>
#include <string_view>

#include "tessarin_core/models.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"
#include "xmpp/xep/0297_stanza_forwarding.hpp"

namespace tessarin_proto::msg_parse {

using engine::inbound::message::MessageProvenance;

// What the identity of a message is judged against. The views and the hint are borrowed from
// the caller's route context.
struct IdentityContext {
  std::string_view own_bare_jid;
  // Empty when the account has no nick in the message's room.
  std::string_view own_room_nick;
  // The one-to-one conversation the stanza's database context resolved.
  const tessarin_core::models::ChatId* chat_hint = nullptr;
  MessageProvenance provenance = MessageProvenance::LiveDirect;
};

struct MessageIdentity {
  // None when the message cannot be placed in a conversation.
  std::optional<tessarin_core::models::ChatId> chat;
  // The occupant's nick in a room, the own bare JID for an outgoing one-to-one message, the
  // chat written out otherwise.
  std::string sender;
  std::string sender_name;
  bool outgoing = false;
};

struct MessageIds {
  std::string stanza_id;
  std::string origin_id;
  bool operator==(const MessageIds&) const = default;
};

struct ReplyInfo {
  std::string target_id;
  // Empty when the reply is to the own account or names no one.
  std::string target_sender;
  bool to_me = false;
  bool operator==(const ReplyInfo&) const = default;
};

struct MentionForward {
  xmpp::Element message;
  std::optional<xmpp::xep::delay::Delay> delay;
};

// The message's `from` and `to` as JIDs; an absent or malformed address is none.
std::optional<xmpp::Jid> from_jid(const xmpp::Element& message);
std::optional<xmpp::Jid> to_jid(const xmpp::Element& message);

MessageIdentity message_identity(const xmpp::Element& message, const IdentityContext& context);

// The stanza id is trusted only from the archive that holds the conversation: in a room the
// last stanza-id given by the room, elsewhere the first one given by the own bare JID. The
// origin id is the first non-empty one.
MessageIds extract_ids(const xmpp::Element& message, std::string_view own_bare_jid);

// The first reply reference; its target sender is dropped when it names the account (the own
// bare JID, or the own nick in a room).
ReplyInfo extract_reply(const xmpp::Element& message, std::string_view own_bare_jid,
                        std::string_view own_room_nick);

// The body without the character ranges that fallback elements for `ns` mark. A range over
// the whole body removes nothing; a fallback element without ranges marks the whole body.
std::string strip_fallback(const xmpp::Element& message, std::string_view body,
                           std::string_view ns);
// The marked characters of the body, ranges in ascending order, trimmed; none when empty.
std::optional<std::string> extract_fallback_text(const xmpp::Element& message,
                                                 std::string_view body, std::string_view ns);
// A quoted reply fallback as preview text: one leading ">" and the white space around it
// removed from every line, the whole trimmed.
std::string normalize_reply_fallback_preview(std::string text);

// The group message a room forwards inside a mention notification (urn:xmpp:mmn:0), when it
// comes from that room and is addressed to it, with the forwarding delay.
std::optional<MentionForward> unwrap_mention_forward(const xmpp::Element& message);

using xmpp::xep::forwarding::rewrite_ns;

}  // namespace tessarin_proto::msg_parse
