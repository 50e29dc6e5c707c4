#pragma once

// Outbound messaging as the session lifecycle uses it, and the fates of tracked stanzas that
// the owner task reports. Routing of sends, the offline queues and delivery tracking come with
// the outbound messaging work: until then the fates are only logged, and the operations the
// lifecycle calls find nothing to send.

#include <string>
#include <unordered_map>

#include "tessarin_core/controller.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor {

// The chat states last sent, by chat JID.
struct ChatStateTracker {
  std::unordered_map<std::string, std::string> sent;

  void clear() { sent.clear(); }
  bool empty() const { return sent.empty(); }
};

namespace handlers {

class Outbound {
 public:
  void handle(messages::OutboundTransportFailed m, ActorContext& ctx);
  void handle(messages::OutboundTransportSent m, ActorContext& ctx);
  void handle(messages::OutboundStanzaSequenced m, ActorContext& ctx);
};

// Routes one send (the send actor, or the offline queue without a session).
void route_send(XmppActor& actor, ActorContext& ctx,
                tessarin_core::controller::SendMessageCommand command);
// The sends and reactions held while offline go out.
void flush_pending_send_queue(XmppActor& actor, ActorContext& ctx);
void flush_pending_reaction_queue(XmppActor& actor, ActorContext& ctx);
// Every 10 s: sends again the queued sends that got stuck.
void retry_stranded_sends(XmppActor& actor, ActorContext& ctx);

}  // namespace handlers

}  // namespace tessarin_session::actor
