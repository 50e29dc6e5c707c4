#pragma once

// The requests with which the user acts on a chat over the live stream, one file per concern:
// corrections (handlers/corrections.cpp), retractions and moderations
// (handlers/retraction.cpp), chat states and attention (handlers/chat_states.cpp), displayed
// markers with the read position for the other devices (handlers/markers.cpp) and
// live-location elements (handlers/live_location.cpp), trust messages (handlers/trust.cpp),
// and reactions with their offline queue (handlers/reactions.cpp). None but the reactions is
// queued while there is no session.

#include <string>

#include "rt/task.hpp"
#include "tessarin_session/actor/messages/facade.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
#include "tessarin_session/actor/ops/iq_outcome.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::handlers {

using tessarin_core::controller::SimpleResponse;

class ChatActions {
 public:
  SimpleResponse handle(messages::EditTextMessage m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::RetractMessage m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::ModerateMessage m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::SetChatState m, ActorContext& ctx);
  SimpleResponse handle(messages::SendAttention m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::MarkDisplayed m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::SendLiveLocationUpdate m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::SendLiveLocationStop m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::SendReaction m, ActorContext& ctx);
  void handle(messages::FlushPendingReactionsResolved m, ActorContext& ctx);
  void handle(messages::RequeuePendingReaction m, ActorContext& ctx);
  rt::Task<SimpleResponse> handle(messages::SendTrustMessage m, ActorContext& ctx);

 private:
  XmppActor& self();
};

// The text a failed moderation request shows the user: the server's first non-blank error
// text, else a sentence for its condition; "Could not remove the message" for a failure that
// is no error answer.
std::string moderation_error_message(const ops::IqError& error);

}  // namespace tessarin_session::actor::handlers
