#pragma once

// The connection diagnostics commands (commands/diagnostics.cpp): how often each event
// happened, the events newest first, the connection sessions rebuilt from them, and the
// reconnects per local hour or day, all of the active account. Like the statistics they never
// fail towards the caller (an empty list), and they do not flush the data-usage actor.

#include <vector>

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/diagnostics.hpp"

namespace tessarin_app::commands {

class Diagnostics {
 public:
  rt::Task<std::vector<tessarin_data::db::diagnostics::DiagnosticSummaryRow>> handle(
      messages::RequestConnectionHealth m, CommandContext& ctx);
  rt::Task<std::vector<tessarin_data::db::diagnostics::DiagnosticEventRow>> handle(
      messages::RequestReconnectEvents m, CommandContext& ctx);
  rt::Task<std::vector<tessarin_data::db::diagnostics::ReconnectSession>> handle(
      messages::RequestReconnectSessions m, CommandContext& ctx);
  rt::Task<std::vector<tessarin_data::db::diagnostics::DayCountRow>> handle(
      messages::RequestReconnectCounts m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
