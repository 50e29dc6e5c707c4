#pragma once

// The command actor's wiring and internal messages: the peer setters, the shutdown steps, the
// push-chat bookkeeping and the event relay (commands/wiring.cpp).

#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/wiring.hpp"

namespace tessarin_app::commands {

class Wiring {
 public:
  void handle(messages::SetXmppActor m, CommandContext& ctx);
  void handle(messages::SetCommandDataUsageActor m, CommandContext& ctx);
  void handle(messages::SetChatStateActor m, CommandContext& ctx);
  void handle(messages::SetNotificationsActor m, CommandContext& ctx);
  void handle(messages::PrepareForShutdown m, CommandContext& ctx);
  void handle(messages::Shutdown m, CommandContext& ctx);
  void handle(messages::ClearPendingPushJid m, CommandContext& ctx);
  void handle(messages::PublishEvent m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
