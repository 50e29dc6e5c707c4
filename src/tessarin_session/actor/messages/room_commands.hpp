#pragma once

// The session's group-chat commands that the application's command actor sends: leaving,
// disconnecting from and un-bookmarking a room, republishing its bookmark, the archive sync
// of a room that a chat view opens, and the group creation page's service listing, creation
// and invitations. Their handlers come with the group-chat session commands.

#include <string>
#include <vector>

#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::messages {

// Leaves the room and forgets it: bookmark, chat and archive state.
struct LeaveMuc {
  tessarin_core::models::ChatId room;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Leaves the room for now; bookmark and chat stay.
struct DisconnectMuc {
  tessarin_core::models::ChatId room;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Removes the room's bookmark (its bare JID text); always answers the success form.
struct RemoveBookmark {
  std::string room;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Publishes the room's bookmark again with the chat's current pin and notification setting.
struct RepublishBookmark {
  std::string room;
};

// A chat view opened the chat: a connected room's archive is synchronised.
struct SyncRoomOnOpen {
  tessarin_core::models::ChatId room;
};

// The conference services on which the account may create a group.
struct ListCreateGroupServices {
  using Reply = tessarin_core::models::CreateGroupServicesPayload;
};

// The outcome of a group creation: the new room (empty when none was made) and the requested
// name echoed.
struct CreateGroupResponse {
  std::string room_jid;
  std::string name;
  std::string message;
  bool success = false;
  bool operator==(const CreateGroupResponse&) const = default;
};

// Creates a private group on the service and invites its first members.
struct CreateGroup {
  std::string name;
  std::string service;
  std::vector<std::string> members;
  std::string nick;
  using Reply = CreateGroupResponse;
};

struct InviteToGroupResponse {
  std::string message;
  bool success = false;
  bool operator==(const InviteToGroupResponse&) const = default;
};

// Invites contacts (JID texts) to the room.
struct InviteToGroup {
  xmpp::BareJid room;
  std::vector<std::string> invitees;
  using Reply = InviteToGroupResponse;
};

}  // namespace tessarin_session::actor::messages
