#pragma once

// The acknowledgements a received message may be owed: a delivery receipt (XEP-0184) in a
// one-to-one chat, or a "received" chat marker (XEP-0333) in a room. What the message asked
// for is noted before it is consumed; the replies are made once its stored record is built.
// Displayed markers are never sent from here. Part of
// tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_proto::engine::inbound::message {

struct AckContext {
  // The message's id; empty when absent.
  std::string message_id;
  // The message's `from` as received (a full JID).
  std::optional<xmpp::Jid> sender;
  bool is_groupchat = false;
  // Some child is a receipt <request/>.
  bool receipt_requested = false;
  // Some child is a chat-marker <markable/>.
  bool markable = false;

  static AckContext capture(const xmpp::Element& message);

  // The replies owed for the message built from the captured one: none for an outgoing
  // message; in a room a "received" marker naming the room's stanza id when the message was
  // markable; otherwise a receipt to the sender's full JID when one was requested.
  std::vector<xmpp::Element> build_replies(const tessarin_core::models::XmppMessage& built) const;
};

}  // namespace tessarin_proto::engine::inbound::message
