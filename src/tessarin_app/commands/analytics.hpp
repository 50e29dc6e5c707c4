#pragma once

// The analytics and privacy-policy commands (commands/analytics.cpp): clearing the active
// account's statistics (after a flush, all five tables or none), deleting every account's
// statistics while the privacy policy is not agreed, and reporting a new policy revision once.

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/analytics.hpp"

namespace tessarin_app::commands {

class Analytics {
 public:
  // False when the database cannot be had or a statement fails (then nothing is deleted).
  rt::Task<bool> handle(messages::ClearAnalytics m, CommandContext& ctx);
  // Looks only at the agreement; a failed deletion is logged.
  rt::Task<void> handle(messages::EnforceAnalyticsConsent m, CommandContext& ctx);
  // False also when the database fails.
  rt::Task<bool> handle(messages::ReconcilePrivacyPolicy m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
