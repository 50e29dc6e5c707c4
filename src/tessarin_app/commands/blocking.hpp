#pragma once

// The blocking commands (commands/blocking.cpp). Block and unblock answer nothing and are
// dropped without a session; the list answers the blocked bare JIDs the session gives, in its
// order, leaving out entries that do not parse, and the empty list on every failure.

#include <vector>

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/blocking.hpp"

namespace tessarin_app::commands {

class Blocking {
 public:
  void handle(messages::BlockContactRequested m, CommandContext& ctx);
  void handle(messages::UnblockContactRequested m, CommandContext& ctx);
  rt::Task<std::vector<xmpp::BareJid>> handle(messages::RequestBlockList m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
