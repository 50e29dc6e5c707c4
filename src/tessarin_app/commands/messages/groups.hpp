#pragma once

// Group chats: joining, creating, inviting to, leaving, disconnecting from and un-bookmarking
// rooms (commands whose outcomes travel as events), and the room's occupant list.

#include <string>
#include <vector>

#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/occupants.hpp"

namespace tessarin_app::commands::messages {

// An empty or blank nickname falls back to the one stored for the room.
struct JoinMucRequested {
  tessarin_core::models::ChatId room;
  std::string nickname;
};

struct CreateGroupRequested {
  std::string name;
  std::string nickname;
  // JID texts.
  std::vector<std::string> members;
  std::string service;
};

struct InviteToGroupRequested {
  tessarin_core::models::ChatId room;
  // JID texts.
  std::vector<std::string> invitees;
};

struct RemoveBookmarkRequested {
  std::string room;
};

// `is_group`: the chat is a room; a one-to-one chat is only removed from the list.
struct LeaveChatRequested {
  tessarin_core::models::ChatId chat_id;
  bool is_group = false;
};

struct DisconnectMucRequested {
  tessarin_core::models::ChatId room;
};

// The room's present and recently absent occupants, and its stored occupant identities.
struct RequestRoomOccupants {
  tessarin_core::models::ChatId chat_id;
  using Reply = tessarin_core::models::RoomOccupants;
};

}  // namespace tessarin_app::commands::messages
