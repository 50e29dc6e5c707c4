#pragma once

// The application's life carried into the session (commands/lifecycle.cpp): network changes,
// the background detach and the return to the foreground, the content-sharing page, the start-up
// requeue of interrupted sends, the session status and the chat views' history paging.
//
// The background detach waits for the session to settle after a connect, checking once a
// second, but never past a ceiling of 20 s after going to the background; without an account it
// happens at once, and coming back before it cancels it.

#include <chrono>

#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/lifecycle.hpp"

namespace tessarin_app::commands {

inline constexpr std::chrono::seconds kBackgroundDetachCheck{1};
inline constexpr std::chrono::seconds kBackgroundDetachCeiling{20};

class Lifecycle {
 public:
  void handle(messages::ContentHubActiveChanged m, CommandContext& ctx);
  void handle(messages::NetworkStateChanged m, CommandContext& ctx);
  void handle(messages::SuspendDisconnectRequested m, CommandContext& ctx);
  void handle(messages::SuspendReconnectRequested m, CommandContext& ctx);
  void handle(messages::RequeueInterruptedSends m, CommandContext& ctx);
  rt::Task<tessarin_core::controller::SessionStatus> handle(messages::RequestSessionStatus m,
                                                            CommandContext& ctx);
  void handle(messages::UpdateHistoryPaging m, CommandContext& ctx);
  void handle(messages::UpdateNewerPaging m, CommandContext& ctx);

  // The background detach timer fired: detach, or check again while the session settles before
  // the deadline.
  void background_detach_due(rt::Instant deadline, CommandContext& ctx);

 private:
  CommandActor& self();
  const CommandActor& self() const;
  // Stores the network kind and recomputes wifi_blocked and network_offline; gives whether the
  // network was blocked before.
  bool apply_network_kind(messages::NetworkKind kind);
  // The session is suspended because the application went to the background.
  bool detached_for_background() const;
  void schedule_background_detach(rt::Instant deadline, CommandContext& ctx);
  void send_suspend_disconnect(bool network_blocked);
};

}  // namespace tessarin_app::commands
