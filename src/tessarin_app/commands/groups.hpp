#pragma once

// The group-chat commands (commands/groups.cpp): joining, creating, inviting to, leaving,
// disconnecting from and un-bookmarking rooms through the session, whose outcomes travel as
// events and warnings; the room's occupant list; and the composer's mention candidates.

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/messages/groups.hpp"

namespace tessarin_app::commands {

class Groups {
 public:
  void handle(messages::JoinMucRequested m, CommandContext& ctx);
  void handle(messages::CreateGroupRequested m, CommandContext& ctx);
  void handle(messages::InviteToGroupRequested m, CommandContext& ctx);
  void handle(messages::RemoveBookmarkRequested m, CommandContext& ctx);
  void handle(messages::LeaveChatRequested m, CommandContext& ctx);
  void handle(messages::DisconnectMucRequested m, CommandContext& ctx);
  rt::Task<tessarin_core::models::RoomOccupants> handle(messages::RequestRoomOccupants m,
                                                        CommandContext& ctx);
  rt::Task<tessarin_core::models::MentionCandidatesPayload> handle(
      messages::RequestMentionCandidates m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
