#pragma once

// Outbound messaging in the session actor: the routing of every send (the offline send queue,
// the hold of group sends for their room, the per-chat send actor or the session's own send
// task), the take-backs, the stranded-send sweep, and the tracking of each written send until
// it is confirmed, put back or failed.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "rt/task.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/xep/0085_chat_state_notifications.hpp"

namespace tessarin_session::actor {

// Per chat: when a chat state was last sent, the state sent, and how long chat states stay
// muted after the room refused them under its rate policy.
struct ChatStateEntry {
  std::uint64_t last_sent_at = 0;
  std::uint64_t muted_until = 0;
  // Refusals since the last chat state sent; saturates.
  std::uint32_t violations = 0;
  std::optional<xmpp::xep::chat_states::ChatState> last_state;
  bool operator==(const ChatStateEntry&) const = default;
};

struct ChatStateTracker {
  std::unordered_map<std::string, ChatStateEntry> entries;

  // One more refusal: muted for 300 s, doubling with each consecutive refusal up to 3600 s.
  void note_violation(const std::string& chat_id, std::uint64_t now);
  void clear() { entries.clear(); }
  bool empty() const { return entries.empty(); }
};

namespace handlers {

class Outbound {
 public:
  // Routing (handlers/send_routing.cpp).
  rt::Task<messages::SendMessage::Reply> handle(messages::SendMessage m, ActorContext& ctx);
  void handle(messages::FlushPendingSendsResolved m, ActorContext& ctx);
  rt::Task<void> handle(messages::RequeuePendingSend m, ActorContext& ctx);
  void handle(messages::RecoverPendingGroupSend m, ActorContext& ctx);
  void handle(messages::RetrySends m, ActorContext& ctx);

  // Delivery tracking (handlers/delivery.cpp).
  rt::Task<void> handle(messages::OutboundTransportFailed m, ActorContext& ctx);
  rt::Task<void> handle(messages::OutboundTransportSent m, ActorContext& ctx);
  rt::Task<void> handle(messages::OutboundStanzaSequenced m, ActorContext& ctx);
  void handle(messages::CheckPendingGroupSend m, ActorContext& ctx);

 private:
  XmppActor& self();
};

// Routes one send that is ready to go: to the per-chat send actor, else through the session's
// own send task while the stream is usable, else into the offline send queue. A one-to-one
// send's id joins the own-echo ids (emptied first once they hold more than 256).
void route_send(XmppActor& actor, ActorContext& ctx,
                tessarin_core::controller::SendMessageCommand command);
// Holds a group send for its room until the room is joined, and starts the room's recovery
// when the stream is usable.
void queue_muc_send_and_rejoin(XmppActor& actor, ActorContext& ctx,
                               tessarin_core::controller::SendMessageCommand command);
// The sends and reactions held while offline go out.
void flush_pending_send_queue(XmppActor& actor, ActorContext& ctx);
void flush_pending_reaction_queue(XmppActor& actor, ActorContext& ctx);
// Every 10 s and on RetrySends: sends again the queued sends that got stuck.
void retry_stranded_sends(XmppActor& actor, ActorContext& ctx);

}  // namespace handlers

}  // namespace tessarin_session::actor
