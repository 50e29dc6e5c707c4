/*
 * Turns group commands into requests to the session. The handlers copy what they need out of the
 * actor, then spawn coroutines that own their arguments and do not reach back into the actor while
 * they wait. Joining, creating and inviting report to the event bus, while removing a bookmark,
 * leaving and disconnecting only log a failure. Occupant lists and mention candidates instead go
 * back to the asker as the task's result.
 */
#include "tessarin_app/commands/groups.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/room_helpers.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::controller::SimpleResponse;

void publish_group_event(const rt::Addr<events::EventBus>& bus, events::AppEvent event) {
  bus.do_send(events::PublishEvent::from(std::move(event)));
}

// Empty text counts as blank too, because the search then finds nothing; " \t" is blank, " a" is
// not.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Looks up the cached chat first, because it supplies both the name shown in a failure event and
// the fallback nickname. A successful join publishes nothing from here.
rt::Task<void> join_room(chat_state::ChatStateAddress chat_state,
                         XmppRecipient<session_messages::JoinMuc> join,
                         rt::Addr<events::EventBus> bus, models::ChatId room, std::string nick) {
  auto asking = chat_state::cached_chat_info(std::move(chat_state), room);
  const models::ChatInfoPayload info = co_await std::move(asking);
  std::string name;
  // A title that is present but empty does not hide the chat's name. With neither, the failure
  // event carries an empty name.
  if (info.chat.room_title && !info.chat.room_title->empty()) {
    name = *info.chat.room_title;
  } else if (info.chat.name) {
    name = *info.chat.name;
  }
  // Only a blank nickname is replaced; another one goes out as typed, untrimmed. Without a stored
  // nickname the session gets an empty one.
  if (blank(nick)) nick = info.chat.room_nick.value_or(std::string());
  const std::string room_jid = room.str();
  // Checked after the lookup, so that even this failure can name the room.
  if (!join) {
    publish_group_event(bus, events::MucJoinFailed{.chat_id = room_jid,
                                                   .name = std::move(name),
                                                   .message = std::string(kXmppActorUnavailable)});
    co_return;
  }
  auto joining = join->send(session_messages::JoinMuc{.rooms = {{room_jid, std::move(nick)}}});
  auto reply = co_await std::move(joining);
  if (reply && reply->success) co_return;
  // The text is empty when delivery failed or the session gave no reason. That skips only the log
  // line; the failure event below is still published.
  std::string message = reply ? std::move(reply->message) : std::string();
  if (!message.empty()) {
    base::log::warn(kHandlersChatLogTarget, "embedded XMPP MUC join failed: room={} error={}",
                    room_jid, message);
  }
  publish_group_event(
      bus, events::MucJoinFailed{.chat_id = room_jid, .name = std::move(name), .message = message});
}

// Publishes one outcome on each path: created, or failed with the reason. Failure has three
// sources: no session link, an undelivered request and a refusal by the session.
rt::Task<void> create_group(XmppRecipient<session_messages::CreateGroup> create,
                            rt::Addr<events::EventBus> bus, messages::CreateGroupRequested m) {
  if (!create) {
    publish_group_event(bus,
                        events::GroupCreateFailed{.chat_id = "",
                                                  .name = std::move(m.name),
                                                  .message = std::string(kXmppActorUnavailable)});
    co_return;
  }
  // The fields are copied, not moved, because the name is needed again if the delivery fails.
  auto creating = create->send(session_messages::CreateGroup{
      .name = m.name, .service = m.service, .members = m.members, .nick = m.nickname});
  auto reply = co_await std::move(creating);
  // No reply at all means the request was not answered, so there is no room JID to report and the
  // name comes from the command.
  if (!reply) {
    const std::string error = reply.error().to_string();
    base::log::warn(kHandlersChatLogTarget, "create group '{}' mailbox error: {}", m.name, error);
    publish_group_event(
        bus, events::GroupCreateFailed{.chat_id = "", .name = std::move(m.name), .message = error});
    co_return;
  }
  // The JID and name are the session's own, taken from its reply rather than from the request.
  if (reply->success) {
    publish_group_event(bus, events::GroupCreated{.chat_id = std::move(reply->room_jid),
                                                  .name = std::move(reply->name)});
    co_return;
  }
  // Log before publishing: the event below moves the name and message out of the reply.
  base::log::warn(kHandlersChatLogTarget, "create group '{}' failed: {}", reply->name,
                  reply->message);
  publish_group_event(bus, events::GroupCreateFailed{.chat_id = std::move(reply->room_jid),
                                                     .name = std::move(reply->name),
                                                     .message = std::move(reply->message)});
}

// Announces the start before checking the link, so on each path a begin event is followed by one
// invited or failed event with the same chat id. A listener can therefore pair them.
rt::Task<void> invite_to_group(XmppRecipient<session_messages::InviteToGroup> invite,
                               rt::Addr<events::EventBus> bus, models::ChatId room,
                               std::vector<std::string> invitees) {
  const std::string room_jid = room.str();
  publish_group_event(bus, events::GroupInviteBegin{.chat_id = room_jid});
  if (!invite) {
    publish_group_event(bus,
                        events::GroupInviteFailed{.chat_id = room_jid,
                                                  .message = std::string(kXmppActorUnavailable)});
    co_return;
  }
  xmpp::BareJid room_bare = room.bare() ? *room.bare() : room.occupant()->to_bare();
  auto inviting = invite->send(session_messages::InviteToGroup{.room = std::move(room_bare),
                                                               .invitees = std::move(invitees)});
  auto reply = co_await std::move(inviting);
  if (!reply) {
    const std::string error = reply.error().to_string();
    base::log::warn(kHandlersChatLogTarget, "invite to group '{}' mailbox error: {}", room_jid,
                    error);
    publish_group_event(bus, events::GroupInviteFailed{.chat_id = room_jid, .message = error});
    co_return;
  }
  if (reply->success) {
    publish_group_event(bus, events::GroupInvited{.chat_id = room_jid});
    co_return;
  }
  base::log::warn(kHandlersChatLogTarget, "invite to group '{}' failed: {}", room_jid,
                  reply->message);
  publish_group_event(
      bus, events::GroupInviteFailed{.chat_id = room_jid, .message = std::move(reply->message)});
}

// Sends a room request and, unless it succeeds, writes `warning` with the room and the
// session's text (empty after a failed delivery).
template <class M>
rt::Task<void> room_request(rt::Recipient<M> session, M message, std::string room,
                            std::string_view warning) {
  // The warning is a view that is read after the wait, so its text must outlive the request; the
  // handlers here pass string literals.
  auto asking = session.send(std::move(message));
  auto reply = co_await std::move(asking);
  if (reply && reply->success) co_return;
  base::log::warn(kHandlersChatLogTarget, "{}{} error={}", warning, room,
                  reply ? reply->message : std::string());
}

// A one-to-one chat is answered without a session. For a room, a missing session gives an
// unsuccessful payload with the error text, so the asker gets an answer either way.
rt::Task<models::MentionCandidatesPayload> mention_candidates(
    std::string account, messages::RequestMentionCandidates m) {
  if (!m.is_group) {
    auto building = helpers::direct_mention_candidates(std::move(account), std::move(m.chat_id),
                                                       std::move(m.chat_name));
    co_return co_await std::move(building);
  }
  auto client = tessarin_session::session::Client::session();
  if (!client) {
    co_return models::MentionCandidatesPayload{
        .chat_id = std::move(m.chat_id), .message = client.error().to_string(), .success = false};
  }
  auto asking = client->room_mention_permissions(m.chat_id.str());
  auto permissions = co_await std::move(asking);
  // Permissions that could not be fetched are passed on as none, so the candidates are still
  // built.
  auto building = helpers::group_mention_candidates_payload(
      std::move(account), std::move(m.chat_id),
      permissions ? std::move(*permissions) : std::nullopt);
  co_return co_await std::move(building);
}

}  // namespace

// The cast holds only while this object is the base part of a CommandActor; a Groups object
// created on its own must not call it.
CommandActor& Groups::self() {
  return static_cast<CommandActor&>(*this);
}

void Groups::handle(messages::JoinMucRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  ctx.spawn(join_room(a.chat_state, link_recipient(a.xmpp, &XmppLink::join_muc), a.event_bus,
                      std::move(m.room), std::move(m.nickname)));
}

void Groups::handle(messages::CreateGroupRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  ctx.spawn(
      create_group(link_recipient(a.xmpp, &XmppLink::create_group), a.event_bus, std::move(m)));
}

void Groups::handle(messages::InviteToGroupRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  ctx.spawn(invite_to_group(link_recipient(a.xmpp, &XmppLink::invite_to_group), a.event_bus,
                            std::move(m.room), std::move(m.invitees)));
}

// Without a session link the command is dropped with neither event nor warning.
void Groups::handle(messages::RemoveBookmarkRequested m, CommandContext& ctx) {
  auto remove = link_recipient(self().xmpp, &XmppLink::remove_bookmark);
  if (!remove) return;
  // Copied before the request takes the original, since the warning needs the room after the
  // reply.
  std::string room = m.room;
  ctx.spawn(room_request(*remove, session_messages::RemoveBookmark{.room = std::move(m.room)},
                         std::move(room), "bookmark_remove failed: jid="));
}

// A one-to-one chat has no room to leave, so its removal is published at once and works offline.
// For a room this publishes no event; it only sends the request, or drops it when there is no
// link.
void Groups::handle(messages::LeaveChatRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!m.is_group) {
    publish_group_event(a.event_bus,
                        events::ChatRemoved{.chat_id = m.chat_id.str(), .is_group = false});
    return;
  }
  auto leave = link_recipient(a.xmpp, &XmppLink::leave_muc);
  if (!leave) return;
  // Taken before the chat id is moved into the request below.
  std::string room = m.chat_id.str();
  ctx.spawn(room_request(*leave, session_messages::LeaveMuc{.room = std::move(m.chat_id)},
                         std::move(room), "MUC leave failed: room="));
}

void Groups::handle(messages::DisconnectMucRequested m, CommandContext& ctx) {
  auto disconnect = link_recipient(self().xmpp, &XmppLink::disconnect_muc);
  if (!disconnect) return;
  std::string room = m.room.str();
  ctx.spawn(room_request(*disconnect, session_messages::DisconnectMuc{.room = std::move(m.room)},
                         std::move(room), "MUC disconnect failed: room="));
}

rt::Task<models::RoomOccupants> Groups::handle(messages::RequestRoomOccupants m, CommandContext&) {
  return helpers::load_room_occupants(self().account, std::move(m.chat_id));
}

// The account is copied into the task at the call, so a later change of account does not affect a
// request already under way.
rt::Task<models::MentionCandidatesPayload> Groups::handle(messages::RequestMentionCandidates m,
                                                          CommandContext&) {
  return mention_candidates(self().account, std::move(m));
}

}  // namespace tessarin_app::commands
