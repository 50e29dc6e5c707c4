#pragma once

// What travels with a message from the dispatcher through the classifiers to the record
// builder. Part of tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>

#include "tessarin_core/models.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "tessarin_proto/msg_parse.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"

namespace tessarin_proto::engine::inbound::message {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "tessarin_proto::engine::inbound::message";

struct MessageRouteContext {
  // The delay of the wrapper that carried the message (a carbon or an archive result).
  std::optional<xmpp::xep::delay::Delay> forward_delay;
  std::string own_bare_jid;
  // Empty when the account has no nick in the message's room.
  std::string own_room_nick;
  // The one-to-one conversation that the stanza's database context resolved.
  std::optional<tessarin_core::models::ChatId> chat_hint;
  MessageProvenance provenance = MessageProvenance::LiveDirect;
  // Only for messages of an archive page.
  bool from_archive = false;
  // Whether the sender's bare JID is a group chat the account has stored: a moderation is
  // taken only from one. Known for a live message outside carbons and forwards (false also
  // when it has no chat row); none elsewhere, where a moderation claim is refused.
  std::optional<bool> sender_is_group;

  // The part the message identity reads; it borrows from this context.
  msg_parse::IdentityContext identity() const {
    return {own_bare_jid, own_room_nick, chat_hint ? &*chat_hint : nullptr, provenance};
  }
};

}  // namespace tessarin_proto::engine::inbound::message
