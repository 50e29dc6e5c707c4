#pragma once

// The presence commands (commands/presence.cpp): the own availability presence, client state,
// the stored own presence and the attention request. The four that reach the session answer
// nothing: without a session, cancelled or with the session gone they end silently, and a
// failure the session reports with a text is logged for presence, attention and client state.

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/presence.hpp"

namespace tessarin_app::commands {

// The target of the log lines of the session-bound commands.
inline constexpr std::string_view kSessionCommandsLogTarget =
    "tessarin_app::commands::handlers_session";

class Presence {
 public:
  void handle(messages::SendPresenceRequested m, CommandContext& ctx);
  void handle(messages::SendAttentionRequested m, CommandContext& ctx);
  void handle(messages::SetClientActiveRequested m, CommandContext& ctx);
  void handle(messages::SetSelfPresenceRequested m, CommandContext& ctx);
  // Online and an empty status when nothing is stored or the database fails.
  rt::Task<messages::SelfPresence> handle(messages::RequestSelfPresence m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
