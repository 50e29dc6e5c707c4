/*
 * Gathers the chat handlers of the command actor in a class meant to serve as its base. Overload
 * resolution on the message type picks the handler, and each handler reaches the actor's account,
 * addresses and paging state through self().
 */
#pragma once

// The chat list page's, the chat view's and the chat information page's commands
// (commands/conversation.cpp): list and directory snapshots, information queries, drafts and
// per-chat preferences, chat open and close, and client feedback notices. Queries answer a
// well-formed record whatever fails; commands report failures only as warnings.

#include <string>
#include <string_view>

#include "rt/task.hpp"
#include "tessarin_app/commands/accounts.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"

namespace tessarin_app::commands {

// Holds no data of its own. The return type shows the contract: a handler returning a task answers
// its sender, while a void one finishes by posting messages or spawning work, so its return does
// not mean that the change is stored.
class Conversation {
 public:
  rt::Task<ChatListSnapshotResult> handle(messages::RequestChatListSnapshot m, CommandContext& ctx);
  void handle(messages::RefreshChatListFromDb m, CommandContext& ctx);
  rt::Task<ContactsSnapshotResult> handle(messages::RequestContacts m, CommandContext& ctx);
  rt::Task<GroupsSnapshotResult> handle(messages::RequestGroups m, CommandContext& ctx);
  rt::Task<tessarin_core::models::KnownJidsPayload> handle(messages::RequestKnownJids m,
                                                           CommandContext& ctx);

  rt::Task<tessarin_core::models::ChatInfoPayload> handle(messages::RequestChatInfo m,
                                                          CommandContext& ctx);
  rt::Task<tessarin_core::models::CreateGroupServicesPayload> handle(
      messages::RequestCreateGroupServices m, CommandContext& ctx);
  // The label stays unset when no activity figure is available.
  rt::Task<tessarin_core::models::RoomActivityPayload> handle(messages::RequestRoomActivity m,
                                                              CommandContext& ctx);
  rt::Task<tessarin_core::models::ContactStatusPayload> handle(messages::RequestContactStatus m,
                                                               CommandContext& ctx);
  rt::Task<tessarin_core::models::MucRoomPreviewPayload> handle(messages::RequestMucPreview m,
                                                                CommandContext& ctx);
  // Gives the empty result for a message that belongs to another chat.
  rt::Task<MessageDetailsResult> handle(messages::RequestMessageDetails m, CommandContext& ctx);

  rt::Task<LoadDraftResult> handle(messages::RequestChatDraft m, CommandContext& ctx);
  void handle(messages::SaveChatDraft m, CommandContext& ctx);
  void handle(messages::SetTranslationSettingsRequested m, CommandContext& ctx);
  void handle(messages::SetOutgoingLanguageRequested m, CommandContext& ctx);
  void handle(messages::SetNotificationSettingRequested m, CommandContext& ctx);
  // Carries no target value; the new state is the opposite of the stored one.
  void handle(messages::TogglePinnedRequested m, CommandContext& ctx);
  // Also resets the chat's paging entry, which closing leaves alone.
  void handle(messages::ChatOpenedRequested m, CommandContext& ctx);
  void handle(messages::ChatClosedRequested m, CommandContext& ctx);

  void handle(messages::AddClientFeedbackRequested m, CommandContext& ctx);

 private:
  // Valid only while the object is part of a CommandActor.
  CommandActor& self();
};

}  // namespace tessarin_app::commands
