#pragma once

// Read markers and the actions of message notifications (commands/read_markers.cpp). What the
// user has seen becomes a displayed marker through the session's MarkDisplayed; channels, which
// have no markers, are marked read in the store. A reply typed into a notification is sent as an
// ordinary text quoting the notified message, then the chat is marked read. None answers.

#include <optional>
#include <string>

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/read_markers.hpp"
#include "tessarin_app/commands/xmpp_link.hpp"
#include "tessarin_core/controller.hpp"

namespace tessarin_app::commands {

// What a marking needs of the command actor, copied when the command arrives.
struct MarkReadCtx {
  // Empty when the command actor has none.
  std::string account;
  // None without a session.
  XmppRecipient<tessarin_session::actor::messages::MarkDisplayed> session;

  static MarkReadCtx of(const CommandActor& actor);

  // Sends the session a displayed marker for `message_id`, or for the chat's newest message
  // when it is empty; without a session, an account or such a message nothing is sent. The
  // marker is not waited for.
  static rt::Task<void> mark_displayed(MarkReadCtx ctx, tessarin_core::models::ChatId chat,
                                       std::string message_id);
};

// The account a notification action acts for: the notification's own, else the stored active
// account unless the user logged out; none when there is none or the store cannot be read.
rt::Task<std::optional<std::string>> notification_account(std::string account);

// "local-notify-" + Unix milliseconds + "-" + a process-wide counter from 0.
tessarin_core::controller::LocalMessageId notification_temp_id();

class ReadMarkers {
 public:
  void handle(messages::MarkMessagesAsRead m, CommandContext& ctx);
  void handle(messages::MarkChatRead m, CommandContext& ctx);
  void handle(messages::MarkAllChatsRead m, CommandContext& ctx);
  void handle(messages::NotificationReplyRequested m, CommandContext& ctx);
  void handle(messages::NotificationMarkRead m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
