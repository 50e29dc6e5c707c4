#pragma once

// The actions on messages that exist (commands/message_actions.cpp): reactions, corrections,
// retractions and moderations go to the session, which sends and stores them; corrections,
// retractions and moderations answer its verdict ("XMPP actor unavailable" without a session).
// A resend puts a failed own row back in the queue itself, echoes it and has the session retry.

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/chat_send.hpp"

namespace tessarin_app::commands {

class MessageActions {
 public:
  void handle(messages::SendReactionRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::models::EditTextMessagePayload> handle(
      messages::EditTextMessageRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::models::RetractMessagePayload> handle(messages::RetractMessageRequested m,
                                                                CommandContext& ctx);
  rt::Task<tessarin_core::models::RetractMessagePayload> handle(
      messages::ModerateMessageRequested m, CommandContext& ctx);
  void handle(messages::ResendMessageRequested m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
