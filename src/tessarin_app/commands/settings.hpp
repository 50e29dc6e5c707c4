#pragma once

// The settings commands (commands/settings.cpp): the settings snapshot and the notification
// switch through the chat state actor, and the translation service's presence on the bus.
// Both commands answer through events that the command actor relays to the bus.

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/settings.hpp"

namespace tessarin_app::commands {

class Settings {
 public:
  rt::Task<tessarin_core::models::SettingsPayload> handle(messages::RequestSettings m,
                                                          CommandContext& ctx);
  void handle(messages::SaveNotificationsSuppressed m, CommandContext& ctx);
  void handle(messages::CheckTranslationAvailability m, CommandContext& ctx);
  rt::Task<tessarin_core::models::CachedStickersPayload> handle(messages::RequestCachedStickers m,
                                                                CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
