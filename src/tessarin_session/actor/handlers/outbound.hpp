#pragma once

// Outbound messaging as the session lifecycle uses it, and the fates of tracked stanzas that
// the owner task reports. Routing of sends, the offline queues and delivery tracking come with
// the outbound messaging work: until then the fates are only logged, and the operations the
// lifecycle calls find nothing to send.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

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
