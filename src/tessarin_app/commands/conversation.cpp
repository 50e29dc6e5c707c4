/*
 * Answers chat queries and carries out chat commands from three sources: the chat state actor, the
 * XMPP session reached through link recipients, and the database. Queries wait for their source
 * and fall back to a default or partly filled record when it is absent or fails. Commands either
 * post a message and return, or spawn one of the free coroutines below. Those coroutines receive
 * the account, addresses and ids as arguments and never go back to the actor, whose shared state
 * is reached through self() in the handlers alone.
 */
#include "tessarin_app/commands/conversation.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/chat_helpers.hpp"
#include "tessarin_app/notifications.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/models/feedback.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/feedback.hpp"
#include "tessarin_proto/wire/message.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
namespace session_messages = tessarin_session::actor::messages;
namespace chat_messages = tessarin_app::chat::state::messages;

// The account's one row of contact_language for the chat, with one column set by `sql`.
rt::Task<base::Result<void>> upsert_contact_language(tessarin_data::db::Pool pool, const char* sql,
                                                     std::string account, std::string chat,
                                                     std::string value) {
  // Capturing by reference works because the parameters live in this coroutine's frame, which
  // stays suspended until the pool has run the function.
  auto writing = pool.run([&](SQLite::Database& db) -> base::Result<void> {
    SQLite::Statement statement(db, sql);
    statement.bind(1, account);
    statement.bind(2, chat);
    statement.bind(3, value);
    statement.exec();
    return base::ok();
  });
  co_return co_await std::move(writing);
}

// Each of these three statements names a single preference column, so a conflict on (account, jid)
// updates that column and leaves the others alone. Pinning "de" on a row that already has an
// outgoing language keeps that language. All three take account, chat and value in the same order,
// as upsert_contact_language binds them by position.
constexpr const char* kUpsertPinnedLang =
    "INSERT INTO contact_language (account, jid, pinned_lang)\n"
    "         VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(account, jid) DO UPDATE SET pinned_lang = excluded.pinned_lang";
constexpr const char* kUpsertAutoTranslate =
    "INSERT INTO contact_language (account, jid, auto_translate)\n"
    "         VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(account, jid) DO UPDATE SET auto_translate = excluded.auto_translate";
constexpr const char* kUpsertOutgoingLang =
    "INSERT INTO contact_language (account, jid, outgoing_lang)\n"
    "         VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(account, jid) DO UPDATE SET outgoing_lang = excluded.outgoing_lang";

void publish_on(const rt::Addr<events::EventBus>& bus, events::AppEvent event) {
  bus.do_send(events::PublishEvent::from(std::move(event)));
}

// Stores the pinned language and the auto-translate mode as two separate writes, then announces
// the chat on the bus. The writes do not share a transaction: when the first fails it is logged
// and the second is still tried. If the database cannot be opened, nothing is written or
// announced.
rt::Task<void> save_translation_settings(std::string account, std::string chat, std::string mode,
                                         std::string pinned_lang, rt::Addr<events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // Both parts form the row's key, so no row is written when either is empty.
  if (!account.empty() && !chat.empty()) {
    auto pinning = upsert_contact_language(*pool, kUpsertPinnedLang, account, chat, pinned_lang);
    auto pinned = co_await std::move(pinning);
    if (!pinned) {
      base::log::warn(kHandlersChatLogTarget, "pinning a language for {} failed: {}", chat,
                      pinned.error().to_string());
    }
    auto setting = upsert_contact_language(*pool, kUpsertAutoTranslate, account, chat, mode);
    auto set = co_await std::move(setting);
    if (!set) {
      base::log::warn(kHandlersChatLogTarget, "setting auto-translate for {} failed: {}", chat,
                      set.error().to_string());
    }
  }
  // The chat id is moved out here because this is its last use; the writes and warnings above need
  // it intact.
  publish_on(bus, events::ContactLanguageChanged{.jid = std::move(chat)});
}

// Writes the language first and announces it second, so a listener that reads the row on the event
// finds the new value.
rt::Task<void> save_outgoing_language(std::string account, std::string chat, std::string lang,
                                      rt::Addr<events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  if (!account.empty() && !chat.empty()) {
    auto writing = upsert_contact_language(*pool, kUpsertOutgoingLang, account, chat, lang);
    auto written = co_await std::move(writing);
    if (!written) {
      base::log::warn(kHandlersChatLogTarget, "setting the outgoing language for {} failed: {}",
                      chat, written.error().to_string());
      // A failed write ends the task before the event goes out.
      co_return;
    }
  }
  publish_on(bus, events::ContactLanguageChanged{.jid = std::move(chat)});
}

// The chat's record from the chat state actor, when it answered with one.
rt::Task<std::optional<models::XmppChat>> known_chat(
    rt::Addr<tessarin_app::chat::state::ChatStateActor> chat_state, models::ChatId chat_id) {
  auto asking = chat_state.send(chat_messages::GetChatInfo{.chat_id = std::move(chat_id)});
  auto info = co_await std::move(asking);
  // A failed delivery and an answer without success both become an empty optional, so callers have
  // one case for an unknown chat.
  if (!info || !info->success) co_return std::nullopt;
  co_return std::move(info->chat);
}

// Stores the setting in the chat state actor, then passes it on to the notifications actor and,
// for a group, to the event bus and the session. The chat record is read first because it tells
// whether the chat is a group; an unknown chat is treated as a one-to-one chat.
rt::Task<void> set_notification_setting(
    rt::Addr<tessarin_app::chat::state::ChatStateActor> chat_state,
    std::optional<rt::Addr<tessarin_app::notifications::TessarinNotifications>> notifications,
    XmppRecipient<session_messages::RepublishBookmark> republish, rt::Addr<events::EventBus> bus,
    models::ChatId chat_id, tessarin_core::enums::NotificationSetting setting) {
  auto reading = known_chat(chat_state, chat_id);
  const std::optional<models::XmppChat> chat = co_await std::move(reading);
  const bool is_group = chat && chat->is_group;
  const std::string chat_text = chat_id.str();
  // Waiting here keeps the order: the notices below go out after the chat state actor has answered
  // or the delivery has failed. The outcome itself is dropped.
  auto storing = chat_state.send(
      chat_messages::SetNotificationSetting{.chat_id = chat_text, .setting = setting});
  (void)co_await std::move(storing);
  if (notifications) {
    notifications->do_send(tessarin_app::notifications::ChatNotificationSettingChanged{
        .chat_id = chat_text, .setting = setting});
  }
  // The remaining steps concern rooms: the event is a room event, and the bookmark is named by its
  // room.
  if (!is_group) co_return;
  publish_on(bus, events::MucNotificationSettingChanged{.chat_id = chat_text});
  tell_session(republish, session_messages::RepublishBookmark{.room = chat_text});
}

// Works out the new value from the stored one, since the request carries no target state. The read
// and the write are separate messages to the chat state actor, with a suspension between them.
rt::Task<void> toggle_pinned(rt::Addr<tessarin_app::chat::state::ChatStateActor> chat_state,
                             XmppRecipient<session_messages::RepublishBookmark> republish,
                             models::ChatId chat_id) {
  auto reading = known_chat(chat_state, chat_id);
  const std::optional<models::XmppChat> chat = co_await std::move(reading);
  // A pinned chat becomes unpinned and an unpinned one pinned; a chat with no record counts as
  // unpinned, so the result is true.
  const bool pinned = chat ? !chat->pinned : true;
  const bool is_group = chat && chat->is_group;
  const std::string chat_text = chat_id.str();
  auto storing = chat_state.send(chat_messages::SetPinned{.chat_id = chat_text, .pinned = pinned});
  (void)co_await std::move(storing);
  // Sent after the store has been awaited, so the republish request follows the pin change. Chats
  // that are not groups skip it.
  if (is_group) tell_session(republish, session_messages::RepublishBookmark{.room = chat_text});
}

// Builds a feedback record with a freshly generated id and hands it to the persistence helper
// together with the pool and the bus. If the database does not open, the text is dropped without a
// warning; a failed save is logged.
rt::Task<void> add_client_feedback(std::string account, models::ChatId chat_id, std::string text,
                                   rt::Addr<events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  models::ClientFeedback feedback = models::ClientFeedbackBuilder{
      .feedback = {
          .chat_id = std::move(chat_id),
          .id = tessarin_core::time::unique_id("feedback"),
          .body = std::move(text)}}.build();
  auto persisting = tessarin_proto::feedback::persist_client_feedback(
      std::move(*pool), std::move(account), std::move(feedback), bus);
  auto persisted = co_await std::move(persisting);
  if (!persisted) {
    base::log::warn(kHandlersChatLogTarget, "client feedback persistence failed: {}",
                    persisted.error().to_string());
  }
}

// The details page's copy of a message of the chat, with the own identity and the sender's
// photo applied; none when it is not the chat's.
rt::Task<MessageDetailsResult> load_message_details(std::string account, models::ChatId chat_id,
                                                    std::string message_id) {
  // The empty result shared by the early exits: no database, a failed lookup, no such message, or
  // a message of another chat.
  MessageDetailsResult none;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return none;
  const std::string chat_text = chat_id.str();
  auto loading =
      tessarin_data::db::message::load_message_by_id(*pool, account, chat_text, message_id);
  auto loaded = co_await std::move(loading);
  // Two checks are needed: the outer value says whether the lookup ran, the inner one whether it
  // found a message.
  if (!loaded || !*loaded) co_return none;
  models::XmppMessage message = std::move(**loaded);
  // Compares the record's own chat with the requested one, so a message filed under a different
  // chat is not shown as part of this one.
  if (message.chat_id != chat_id) co_return none;
  auto reading = pool->run([&](SQLite::Database& db) -> base::Result<std::string> {
    SQLite::Statement query(
        db, "SELECT is_group, room_nick FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1");
    query.bind(1, account);
    query.bind(2, chat_text);
    // A missing chat row and a null nickname both give an empty string, which is not an error. The
    // null test looks at column 1, room_nick, as columns count from 0.
    if (!query.executeStep() || query.getColumn(1).isNull()) return std::string();
    return query.getColumn(1).getString();
  });
  auto own_nick = co_await std::move(reading);
  // A failed query also falls back to the empty nickname, so the details are still returned.
  const std::string room_nick = own_nick ? std::move(*own_nick) : std::string();
  tessarin_proto::wire::message::apply_room_identity(message, account, room_nick);
  // The sender photo is looked up when the account text parses as a bare JID. Its outcome is not
  // examined, so the message is returned with or without a photo.
  if (models::parse_jid<xmpp::BareJid>(account)) {
    auto photo =
        tessarin_session::actor::inbound::load_message_sender_photo(*pool, account, message);
    co_await std::move(photo);
  }
  co_return MessageDetailsResult{.message = std::move(message)};
}

}  // namespace

namespace handlers_chat {

// Builds a vCard with a formatted name and an XMPP address, using CRLF line ends. An address that
// does not parse returns the parse error, and an empty display name is replaced by the parsed
// address. For "bob@x" and "Bob; Work" the two middle lines are "FN:Bob\; Work" and
// "IMPP:xmpp:bob@x".
base::Result<std::string> roster_vcard(std::string_view jid, std::string_view display_name) {
  auto parsed = xmpp::BareJid::parse(jid);
  if (!parsed) return std::move(parsed.error());
  const std::string name = display_name.empty() ? parsed->str() : std::string(display_name);
  std::string escaped;
  escaped.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Backslash, semicolon and comma have a meaning in vCard text, and a raw line break would end
    // the FN line early. "a,b" therefore becomes "a\,b", and a line feed becomes a backslash
    // followed by the letter n.
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\r':
      case '\n':
        escaped += "\\n";
        break;
      case ';':
        escaped += "\\;";
        break;
      case ',':
        escaped += "\\,";
        break;
      default:
        escaped += c;
    }
  }
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + escaped + "\r\nIMPP:xmpp:" + parsed->str() +
         "\r\nEND:VCARD\r\n";
}

}  // namespace handlers_chat

// The cast is unchecked. It holds as long as the object is the Conversation base of a
// CommandActor; calling it on a standalone Conversation would be undefined behaviour.
CommandActor& Conversation::self() {
  return static_cast<CommandActor&>(*this);
}

// ---- Lists and directory ----

rt::Task<ChatListSnapshotResult> Conversation::handle(messages::RequestChatListSnapshot,
                                                      CommandContext&) {
  // A copy of the address is kept in the coroutine frame, so the query does not depend on the
  // actor's field while it is suspended.
  auto chat_state = self().chat_state;
  if (!chat_state) co_return ChatListSnapshotResult{};
  auto asking = chat_state->send(chat_messages::GetChatList{});
  auto chats = co_await std::move(asking);
  if (!chats) co_return ChatListSnapshotResult{};
  co_return ChatListSnapshotResult{.chats = std::move(*chats)};
}

// Posts the reload and returns at once; without an address the request is dropped.
void Conversation::handle(messages::RefreshChatListFromDb, CommandContext&) {
  if (self().chat_state) self().chat_state->do_send(chat_messages::ReloadChatsFromDb{});
}

rt::Task<ContactsSnapshotResult> Conversation::handle(messages::RequestContacts, CommandContext&) {
  // The helper's task is returned directly, so this handler is an ordinary function and not a
  // coroutine. The two handlers below do the same.
  return helpers::load_contacts_snapshot(self().account);
}

rt::Task<GroupsSnapshotResult> Conversation::handle(messages::RequestGroups, CommandContext&) {
  return helpers::load_groups_snapshot(self().account);
}

rt::Task<models::KnownJidsPayload> Conversation::handle(messages::RequestKnownJids,
                                                        CommandContext&) {
  return helpers::load_known_jids_payload(self().account);
}

// ---- Information queries ----

rt::Task<models::ChatInfoPayload> Conversation::handle(messages::RequestChatInfo m,
                                                       CommandContext&) {
  return chat_state::cached_chat_info(self().chat_state, std::move(m.chat_id));
}

rt::Task<models::CreateGroupServicesPayload> Conversation::handle(
    messages::RequestCreateGroupServices, CommandContext&) {
  // Without a recipient for this operation the reply is an unsuccessful payload with a fixed
  // message. A delivery error gives the same kind of payload with the error's text.
  auto services = link_recipient(self().xmpp, &XmppLink::list_create_group_services);
  if (!services) {
    co_return models::CreateGroupServicesPayload{.message = std::string(kXmppActorUnavailable),
                                                 .success = false};
  }
  auto asking = services->send(session_messages::ListCreateGroupServices{});
  auto reply = co_await std::move(asking);
  if (!reply) {
    co_return models::CreateGroupServicesPayload{.message = reply.error().to_string(),
                                                 .success = false};
  }
  co_return std::move(*reply);
}

rt::Task<models::RoomActivityPayload> Conversation::handle(messages::RequestRoomActivity m,
                                                           CommandContext&) {
  // The room's text is copied into the payload first, because the room itself is moved into the
  // request below.
  models::RoomActivityPayload payload{.chat_id = m.room.str()};
  auto activity = link_recipient(self().xmpp, &XmppLink::fetch_room_activity);
  if (!activity) co_return payload;
  auto asking = activity->send(session_messages::FetchRoomActivity{.room = std::move(m.room)});
  auto figure = co_await std::move(asking);
  // The label is set when the delivery succeeded and the answer holds a figure; otherwise it keeps
  // its default.
  if (figure && *figure) payload.label = tessarin_core::format::room_activity_label(**figure);
  co_return payload;
}

rt::Task<models::ContactStatusPayload> Conversation::handle(messages::RequestContactStatus m,
                                                            CommandContext&) {
  // Names the contact up front, so the early replies for a failed load or an unknown status still
  // say whom they are about.
  models::ContactStatusPayload payload{.jid = m.contact.str()};
  auto loading =
      helpers::load_contact_status(link_recipient(self().xmpp, &XmppLink::fetch_last_seen),
                                   self().account, m.contact, m.refresh);
  auto status = co_await std::move(loading);
  if (!status) {
    base::log::warn(kHandlersChatLogTarget, "contact status for {} failed: {}", m.contact.str(),
                    status.error().to_string());
    co_return payload;
  }
  if (!*status) co_return payload;
  // Must come before the label is built: that call moves the status away, and this pointer refers
  // into it. An available contact without a status text gives an empty string.
  if (const auto* available = std::get_if<models::ContactStatus::Available>(&(*status)->value)) {
    payload.status_text = available->status_text.value_or(std::string());
  }
  payload.label = tessarin_core::format::contact_status_label(std::move(**status),
                                                              tessarin_core::time::now_unix());
  co_return payload;
}

rt::Task<models::MucRoomPreviewPayload> Conversation::handle(messages::RequestMucPreview m,
                                                             CommandContext&) {
  models::MucRoomPreviewPayload payload{.chat_id = m.room.str()};
  auto room_info = link_recipient(self().xmpp, &XmppLink::resolve_muc_room_info);
  if (!room_info) co_return payload;
  // A list of one room; the answer is a map that is searched below with the same text.
  auto asking = room_info->send(session_messages::ResolveMucRoomInfo{.rooms = {m.room.str()}});
  auto infos = co_await std::move(asking);
  if (!infos) co_return payload;
  auto found = infos->find(m.room.str());
  if (found == infos->end()) co_return payload;
  payload.name = found->second.name;
  payload.subject = found->second.subject;
  payload.description = found->second.description;
  payload.photo = found->second.photo;
  // Reached when the room was found, so the earlier exits return a payload that has just the chat
  // id filled in.
  payload.success = true;
  co_return payload;
}

rt::Task<MessageDetailsResult> Conversation::handle(messages::RequestMessageDetails m,
                                                    CommandContext&) {
  return load_message_details(self().account, std::move(m.chat_id), std::move(m.message_id));
}

// ---- Drafts and chat preferences ----

rt::Task<LoadDraftResult> Conversation::handle(messages::RequestChatDraft m, CommandContext&) {
  // The id is stored first and reused for the request, so a reply without a draft still names its
  // chat.
  LoadDraftResult result{.chat_id = m.chat_id.str()};
  auto chat_state = self().chat_state;
  if (!chat_state) co_return result;
  auto asking = chat_state->send(chat_messages::GetDraft{.chat_id = result.chat_id});
  auto draft = co_await std::move(asking);
  // An empty draft counts as no draft and leaves the text unset.
  if (draft && !draft->empty()) result.text = std::move(*draft);
  co_return result;
}

void Conversation::handle(messages::SaveChatDraft m, CommandContext&) {
  if (!self().chat_state) return;
  self().chat_state->do_send(
      chat_messages::SetDraft{.chat_id = m.chat_id.str(), .draft = std::move(m.text)});
}

// The write is spawned so the actor does not wait for the database. The task gets its own copy of
// the account, so it keeps writing for the account that was current when the request arrived.
void Conversation::handle(messages::SetTranslationSettingsRequested m, CommandContext& ctx) {
  ctx.spawn(save_translation_settings(self().account, m.chat_id.str(),
                                      std::string(tessarin_core::enums::as_protocol(m.mode)),
                                      std::move(m.pinned_lang), self().event_bus));
}

void Conversation::handle(messages::SetOutgoingLanguageRequested m, CommandContext& ctx) {
  ctx.spawn(
      save_outgoing_language(self().account, m.chat_id.str(), std::move(m.lang), self().event_bus));
}

// Does nothing without a chat state address. The notifications address may be missing, in which
// case the task skips that notice.
void Conversation::handle(messages::SetNotificationSettingRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.chat_state) return;
  ctx.spawn(set_notification_setting(*a.chat_state, a.notifications,
                                     link_recipient(a.xmpp, &XmppLink::republish_bookmark),
                                     a.event_bus, std::move(m.chat_id), m.setting));
}

void Conversation::handle(messages::TogglePinnedRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.chat_state) return;
  ctx.spawn(toggle_pinned(*a.chat_state, link_recipient(a.xmpp, &XmppLink::republish_bookmark),
                          std::move(m.chat_id)));
}

// Drops the chat's paging entry, then tells the session and the chat state actor. The id is copied
// into each message because it is needed again for the next one.
void Conversation::handle(messages::ChatOpenedRequested m, CommandContext&) {
  CommandActor& a = self();
  a.paging.erase(m.chat_id.str());
  tell_session(link_recipient(a.xmpp, &XmppLink::auto_detect_encryption_on_open),
               session_messages::AutoDetectEncryptionOnOpen{.chat = m.chat_id});
  tell_session(link_recipient(a.xmpp, &XmppLink::sync_room_on_open),
               session_messages::SyncRoomOnOpen{.room = m.chat_id});
  // Independent of the session messages above, so a missing chat state address does not hold those
  // back.
  if (a.chat_state) a.chat_state->do_send(chat_messages::OpenChat{.chat_id = m.chat_id.str()});
}

void Conversation::handle(messages::ChatClosedRequested m, CommandContext&) {
  if (self().chat_state) {
    self().chat_state->do_send(chat_messages::CloseChat{.chat_id = m.chat_id.str()});
  }
}

// ---- Client feedback ----

void Conversation::handle(messages::AddClientFeedbackRequested m, CommandContext& ctx) {
  // Saving runs as a task of its own, so the caller gets no result.
  ctx.spawn(add_client_feedback(self().account, std::move(m.chat_id), std::move(m.text),
                                self().event_bus));
}

}  // namespace tessarin_app::commands
