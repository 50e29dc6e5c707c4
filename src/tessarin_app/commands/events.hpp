#pragma once

// The command actor as a subscriber of the event bus: it follows the session's connects and
// disconnects (the active account, per-session state), whether the session is still settling
// (for the background detach) and the profile becoming ready (commands/events.cpp).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::commands {

class EventHandling {
 public:
  void handle(tessarin_proto::events::EventReceived m, CommandContext& ctx);

 private:
  CommandActor& self();
  void session_connected(const std::string& jid, CommandContext& ctx);
  void session_disconnected(CommandContext& ctx);
};

// Blocking: reads the push helper's file of chats named by push messages (a JSON object of JIDs
// to 64-bit numbers) and deletes it; a missing, unreadable or malformed file gives none, and a
// failed deletion is ignored.
std::map<std::string, std::int64_t> take_push_received(const std::filesystem::path& file);

}  // namespace tessarin_app::commands
