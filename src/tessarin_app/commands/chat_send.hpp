#pragma once

// The send command (commands/chat_send.cpp): every outgoing message of the user. Its local row
// is stored (Queued) and echoed before the session gets it, a group echo before the row is
// stored and a one-to-one echo once it is; a row that could not be stored is not sent. It
// answers nothing: every outcome the user must see is an event.

#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_app/commands/messages/chat_send.hpp"

namespace tessarin_app::commands {

class ChatSend {
 public:
  void handle(messages::SendMessageRequested m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
