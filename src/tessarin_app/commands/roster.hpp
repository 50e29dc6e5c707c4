#pragma once

// The roster and subscription commands (commands/roster.cpp). Changes without a reply are
// dropped without a session and their outcome is never reported. The link actions answer the
// session's response, or "XMPP connection is unavailable" without a session, "XMPP action was
// cancelled" when the background detach comes first and "XMPP actor mailbox failed: " with the
// error when the session actor is gone. The classification answers with an event, all false
// when it cannot be had.

#include <vector>

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/roster.hpp"

namespace tessarin_app::commands {

class Roster {
 public:
  void handle(messages::SubscribePresenceRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::controller::SimpleResponse> handle(messages::AddRosterContactRequested m,
                                                             CommandContext& ctx);
  rt::Task<tessarin_core::controller::SimpleResponse> handle(
      messages::SubscribePresenceFromUriRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::controller::SimpleResponse> handle(
      messages::UnsubscribePresenceRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::controller::SimpleResponse> handle(
      messages::RemoveRosterContactRequested m, CommandContext& ctx);
  void handle(messages::RemoveContactRequested m, CommandContext& ctx);
  void handle(messages::SetContactNameRequested m, CommandContext& ctx);
  void handle(messages::ApproveSubscriptionRequested m, CommandContext& ctx);
  void handle(messages::DeclineSubscriptionRequested m, CommandContext& ctx);
  void handle(messages::ClassifyEntityRequested m, CommandContext& ctx);
  // Approves, one after the other, the requests of contacts whose presence the user asked for
  // or has (roster `ask`, or subscription "to" or "both") before answering; an empty list when
  // the database fails; requests whose JID does not parse are left out.
  rt::Task<std::vector<tessarin_core::models::PendingSubscription>> handle(
      messages::RequestPendingSubscriptions m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
