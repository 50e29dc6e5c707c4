/*
 * Gathers the answer to the chat info query and turns bus events into chat state operations. For
 * the query, lookup_chat_info reads the chat row and what belongs to it, step by step, and keeps a
 * default wherever a read fails; chat_info_reply then makes the payload from it without waiting
 * for anything. For events, one handler goes through a chain of type tests, at most one branch
 * runs, and it hands the work to the actor's operations. Where a chat row is concerned, the choice
 * is between rereading that chat, reloading the list and only refreshing the cache.
 */
#include "tessarin_app/chat/state/handlers.hpp"

#include <utility>

#include <SQLiteCpp/Database.h>

#include "rt/blocking.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/chat/state/translation.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/ops/muc.hpp"

namespace tessarin_app::chat::state {

namespace handlers {

namespace {
using tessarin_core::enums::NotificationSetting;
using tessarin_core::models::ChatInfoPayload;
using tessarin_core::models::ContactNames;
}  // namespace

rt::Task<base::Result<ContactNames>> load_contact_names(tessarin_data::db::Pool pool,
                                                        std::string account, std::string jid) {
  namespace sql = tessarin_data::db::sql;
  // The lambda borrows account and jid; the co_await keeps this frame, and so both strings, alive
  // until it has run.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<ContactNames> {
    auto names = sql::first(
        db, "SELECT local_nick, name, remote_nick FROM roster WHERE account = ?1 AND jid = ?2",
        [](SQLite::Statement& row) {
          // The local nick wins over the roster name: with local_nick empty and name "Bob" the
          // assigned nick is "Bob", with local_nick "B" it is "B".
          std::string local_nick = sql::text(row, 0);
          return ContactNames{
              .assigned_nick = local_nick.empty() ? sql::text(row, 1) : std::move(local_nick),
              .published_nick = sql::text(row, 2)};
        },
        account, jid);
    // No roster row gives empty names, not an error.
    return names.value_or(ContactNames{});
  });
}

rt::Task<ChatInfoLookup> lookup_chat_info(std::string account,
                                          tessarin_core::models::ChatId request) {
  ChatInfoLookup lookup{.request = request};
  // With only the request filled in, chat_info_reply answers that the chat is missing.
  if (account.empty()) co_return lookup;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return lookup;
  const std::string chat_id = request.str();
  auto loading = tessarin_data::db::chat::load_chat(*pool, account, chat_id);
  auto chat = co_await std::move(loading);
  if (chat && *chat) lookup.chat = std::move(**chat);
  // A group needs its privacy for the default notification setting, other chats their names;
  // without a row neither is read.
  if (lookup.chat && lookup.chat->is_group) {
    auto reading = tessarin_proto::ops::muc::cached_room_privacy(*pool, chat_id);
    lookup.room_privacy = co_await std::move(reading);
  } else if (lookup.chat) {
    auto reading = load_contact_names(*pool, account, chat_id);
    auto names = co_await std::move(reading);
    if (names) lookup.names = std::move(*names);
  }
  if (!chat_id.empty()) {
    auto reading = tessarin_data::db::translation::load_contact_language(*pool, account, chat_id);
    auto language = co_await std::move(reading);
    if (language) lookup.contact_language = std::move(*language);
  }
  // Comes last because it needs the contact language just read, or its default.
  auto checking =
      translation::translation_blocked_reason(account, chat_id, lookup.contact_language);
  lookup.blocked_reason = co_await std::move(checking);
  co_return lookup;
}

ChatInfoPayload chat_info_reply(ChatInfoLookup lookup, std::string own_language) {
  if (!lookup.chat) return ChatInfoPayload::missing(std::move(lookup.request), "");
  // A stored setting wins. Without one, a members-only group and a one-to-one chat get Always, any
  // other group OnMention.
  NotificationSetting effective = NotificationSetting::Always;
  if (lookup.chat->notification_setting) {
    effective = *lookup.chat->notification_setting;
  } else if (lookup.chat->is_group &&
             lookup.room_privacy != tessarin_proto::ops::muc::RoomPrivacy::MembersOnly) {
    effective = NotificationSetting::OnMention;
  }
  // The chat is moved out here, so the effective setting has to be worked out before, and
  // lookup.chat must not be read after.
  auto payload = ChatInfoPayload::found(
      std::move(*lookup.chat), static_cast<std::int32_t>(effective), std::move(lookup.names));
  const auto& language = lookup.contact_language;
  payload.pinned_lang = language.pinned_lang;
  payload.auto_translate = static_cast<std::int32_t>(language.auto_translate);
  payload.translation_blocked_reason = lookup.blocked_reason;
  payload.outgoing_lang_default = std::move(own_language);
  payload.outgoing_lang_override = language.outgoing_lang;
  payload.peer_lang = tessarin_data::db::translation::resolved_contact_lang(language).value_or("");
  return payload;
}

}  // namespace handlers

rt::Task<tessarin_core::models::ChatInfoPayload> ChatStateActor::handle(messages::GetChatInfo m,
                                                                        Context&) {
  // The account is copied into the task and no field is read after the first wait, so the whole
  // answer is about one account.
  auto looking = handlers::lookup_chat_info(account, std::move(m.chat_id));
  auto lookup = co_await std::move(looking);
  // The settings file is read off the event loop.
  auto reading = rt::spawn_blocking([] { return tessarin_core::settings::own_language(); });
  std::string own = co_await std::move(reading);
  co_return handlers::chat_info_reply(std::move(lookup), std::move(own));
}

void ChatStateActor::handle(tessarin_proto::events::EventReceived m, Context& ctx) {
  namespace events = tessarin_proto::events;
  // Borrowed from `m`, which ends with this call: operations that go on as tasks need copies of
  // the strings.
  const events::AppEvent& event = *m.event;
  if (const auto* e = event.get_if<events::ConnectionChanged>()) {
    // A lost connection changes nothing here: the account stays, so queries are still answered
    // from the database.
    if (!e->connected || e->jid.empty()) return;
    account = helpers::bare_part(e->jid);
    // A fresh session starts presence anew. A resumed one keeps what the map holds and restores it
    // only when the map is empty, as it is after ClearChatState.
    if (!e->resumed) {
      reset_presence_for_fresh_bind(ctx);
    } else if (presence_by_jid.empty()) {
      spawn_presence_restore(ctx, account);
    }
  } else if (const auto* e = event.get_if<events::ProfileReady>()) {
    ctx.address().do_send(messages::LoadStartupSnapshot{.refresh_all_rooms = !e->resumed});
  } else if (event.get_if<events::ResumedFromSuspend>()) {
    ctx.address().do_send(messages::LoadStartupSnapshot{.refresh_all_rooms = false});
  } else if (event.get_if<events::MessageReceived>() ||
             event.get_if<events::MessageHistoryReceived>() ||
             event.get_if<events::LocalMessageQueued>() ||
             event.get_if<events::MessageContentUpdated>() ||
             event.get_if<events::MessageMediaUpdated>() ||
             event.get_if<events::MessageReceiptUpdated>() ||
             event.get_if<events::ChatUnreadCountUpdated>() ||
             event.get_if<events::NotificationMessage>()) {
    // No ChatUpdated goes out from here; these events only ask for a fresh cache file, and
    // requests within one window share a write.
    schedule_snapshot_write(ctx);
  } else if (const auto* e = event.get_if<events::MessageRetracted>()) {
    load_and_broadcast_chat(ctx, e->message.chat_id.str());
  } else if (const auto* e = event.get_if<events::ChatMetadataUpdated>()) {
    apply_metadata_and_broadcast(ctx, e->update);
    update_muc_join_progress(ctx);
  } else if (const auto* e = event.get_if<events::MucRoomInfoUpdated>()) {
    apply_muc_room_info_and_broadcast(ctx, e->chat_id, e->info);
  } else if (const auto* e = event.get_if<events::MucSubjectUpdated>()) {
    // Needed because the cache write is requested before the id is used. load_and_broadcast_chat
    // makes this test itself.
    if (e->chat_id.empty()) return;
    schedule_snapshot_write(ctx);
    apply_muc_subject(ctx, e->chat_id, e->subject);
  } else if (const auto* e = event.get_if<events::MucJoined>()) {
    on_muc_joined(ctx, e->chat_id, e->name);
    spawn_muc_room_info_refresh(ctx, {e->chat_id}, "MUC room info refresh");
  } else if (const auto* e = event.get_if<events::MucJoinFailed>()) {
    on_muc_join_failed(ctx, e->chat_id);
  } else if (const auto* e = event.get_if<events::MucConnectionChanged>()) {
    on_muc_connection_changed(ctx, e->chat_id, e->connected);
  } else if (const auto* e = event.get_if<events::MucSyncStateChanged>()) {
    on_muc_sync_state_changed(ctx, e->chat_id, e->syncing);
  } else if (const auto* e = event.get_if<events::PresenceUpdated>()) {
    apply_presence_update(ctx, e->update);
  } else if (const auto* e = event.get_if<events::ServiceEntityResolved>()) {
    load_and_broadcast_chat(ctx, e->jid);
  } else if (const auto* e = event.get_if<events::ContactNameUpdated>()) {
    load_and_broadcast_chat(ctx, e->jid);
  } else if (const auto* e = event.get_if<events::ContactPublishedNickUpdated>()) {
    load_and_broadcast_chat(ctx, e->jid);
  } else if (const auto* e = event.get_if<events::SenderPhotoUpdated>()) {
    // A room occupant's photo changes no chat row.
    if (!e->update.muc_jid) load_and_broadcast_chat(ctx, e->update.jid);
  } else if (const auto* e = event.get_if<events::ChatEncryptionChanged>()) {
    load_and_broadcast_chat(ctx, e->update.chat_id);
  } else if (const auto* e = event.get_if<events::SyncStarted>()) {
    // Only the archive catch-up moves the flag, set here and cleared on SyncFinished; other sync
    // types pass without effect.
    if (e->sync_type == events::SyncType::MamCatchup && !account.empty()) {
      set_archive_syncing_and_broadcast(ctx, account, true);
    }
  } else if (const auto* e = event.get_if<events::SyncFinished>()) {
    if (e->sync_type == events::SyncType::MamCatchup && !account.empty()) {
      set_archive_syncing_and_broadcast(ctx, account, false);
    }
  } else if (const auto* e = event.get_if<events::ChatRemoved>()) {
    // A removed group loses its row. A one-to-one chat keeps it, marked closed, and OpenChat can
    // clear that mark.
    if (e->is_group) {
      remove_chat_row(ctx, e->chat_id,
                      "remove group chat row failed chat=", AfterRemoval::ReloadChatList);
    } else {
      set_closed_state(ctx, e->chat_id);
    }
  } else if (const auto* e = event.get_if<events::ContactRemoved>()) {
    remove_chat_row(ctx, e->jid,
                    "remove contact chat row failed chat=", AfterRemoval::ReloadChatList);
  } else if (const auto* e = event.get_if<events::MucLeft>()) {
    on_muc_left(ctx, e->room_jid);
  } else if (const auto* e = event.get_if<events::MucRemoved>()) {
    // WriteCache asks for a fresh cache file without publishing the list again, unlike the group
    // and contact removals above.
    remove_chat_row(ctx, e->room_jid, "remove MUC row failed chat=", AfterRemoval::WriteCache);
  }
}

}  // namespace tessarin_app::chat::state
