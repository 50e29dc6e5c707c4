#pragma once

// The chat state actor: the application-side keeper of the active account's chat state. It
// answers the chat-list queries and stores the per-chat preferences that the command actor
// forwards (draft, pin, notification setting, open and closed state), applies the events that
// change a chat, keeps the contacts' live presence and publishes it in batches, tracks the
// group-chat flags and the auto-join progress, and keeps the chat-list cache file. Module
// tessarin_app::chat::state (the messages are in chat/state/messages.hpp).
//
//   auto chat_state = rt::start<ChatStateActor>(worker.executor());
//   chat_state.do_send(messages::SetBroker{bus});
//   bus.do_send(SubscribeEvents<ChatStateActor>{chat_state});
//   co_await chat_state.send(messages::SetPinned{.chat_id = "bob@x", .pinned = true});
//
// It keeps no copy of the chat list: every answer and every event is read from the database
// when it is needed. Database work runs as tasks on the actor's context; they touch the fields
// only after their last wait. A write goes write -> re-read -> ChatUpdated -> reply, so a query
// sent after the reply sees the change. Reads degrade to empty answers, never to errors.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/chat/state/helpers.hpp"
#include "tessarin_app/chat/state/messages.hpp"
#include "tessarin_app/chat/state/presence.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/presence.hpp"
#include "tessarin_core/models/room.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::chat::state {

inline constexpr std::string_view kStateLogTarget = "tessarin_app::chat::state";
inline constexpr std::string_view kHandlersLogTarget = "tessarin_app::chat::state::handlers";
inline constexpr std::string_view kPresenceLogTarget = "tessarin_app::chat::state::presence";

// The batched presence broadcast and the debounced cache write wait this long after the first
// change; later changes do not extend the window.
inline constexpr std::chrono::milliseconds kPresenceWindow{500};
inline constexpr std::chrono::milliseconds kSnapshotWriteDelay{100};

// The stored switch that suppresses notifications (false when none is stored or the database
// cannot be read). The chat state and notifications actors start from it.
rt::Task<bool> stored_notifications_suppressed();
// Stores the switch in the application state; it needs no session.
rt::Task<base::Result<void>> store_notifications_suppressed(bool suppressed);

class ChatStateActor : public rt::Actor<ChatStateActor> {
 public:
  ChatStateActor() = default;

  // Reads the last used account and the stored suppression switch.
  void started(Context& ctx);

  void handle(messages::SetBroker m, Context& ctx);
  rt::Task<std::vector<tessarin_core::models::XmppChat>> handle(messages::GetChatList m,
                                                                Context& ctx);
  rt::Task<tessarin_core::models::ChatInfoPayload> handle(messages::GetChatInfo m, Context& ctx);
  rt::Task<std::string> handle(messages::GetDraft m, Context& ctx);
  rt::Task<void> handle(messages::SetDraft m, Context& ctx);
  rt::Task<void> handle(messages::OpenChat m, Context& ctx);
  void handle(messages::CloseChat m, Context& ctx);
  rt::Task<void> handle(messages::SetPinned m, Context& ctx);
  rt::Task<void> handle(messages::SetNotificationSetting m, Context& ctx);
  tessarin_core::models::SettingsPayload handle(messages::GetSettings m, Context& ctx);
  void handle(messages::SetSettingsSuppressed m, Context& ctx);
  void handle(messages::ReloadChatsFromDb m, Context& ctx);
  void handle(messages::ClearChatState m, Context& ctx);
  void handle(messages::LoadStartupSnapshot m, Context& ctx);
  void handle(messages::StartupSnapshotLoaded m, Context& ctx);
  void handle(messages::RestorePresence m, Context& ctx);
  void handle(messages::UpdateMucRoomInfo m, Context& ctx);
  void handle(tessarin_proto::events::EventReceived m, Context& ctx);
  // Stops the actor; its tasks and timers end with it.
  void handle(tessarin_proto::events::Shutdown m, Context& ctx);

  // ---- Operations shared by the event handling, presence, rooms and snapshot ----

  // Re-reads one chat and publishes it as ChatUpdated, and asks for a cache write.
  void load_and_broadcast_chat(Context& ctx, std::string chat_id);
  // Re-reads the account's chat list, writes it to the cache file and publishes ChatListReset.
  void load_and_broadcast_chat_list(Context& ctx);
  // Marks the chat closed and publishes it.
  void set_closed_state(Context& ctx, std::string chat_id);
  // At most one cache write per window: the write reads the database when it runs.
  void schedule_snapshot_write(Context& ctx);
  void broadcast_chat_list_reset(Context& ctx, std::vector<tessarin_core::models::XmppChat> chats);
  // Posts the event to the bus when its address is known.
  void publish(tessarin_proto::events::AppEvent event) const;

  // Presence (chat/state/presence.cpp).
  void apply_presence_update(Context& ctx, const tessarin_core::models::PresenceUpdate& update);
  void flush_presence_broadcasts(Context& ctx);
  void reset_presence_for_fresh_bind(Context& ctx);
  void spawn_presence_restore(Context& ctx, std::string account_jid);

  // Rooms (chat/state/rooms.cpp).
  void apply_muc_room_info_and_broadcast(Context& ctx, std::string room,
                                         tessarin_core::models::MucRoomInfo info);
  void apply_muc_subject(Context& ctx, std::string room, std::string subject);
  void apply_metadata_and_broadcast(Context& ctx, tessarin_core::models::ChatMetadataUpdate update);
  void set_archive_syncing_and_broadcast(Context& ctx, std::string account_jid, bool syncing);
  void update_muc_join_progress(Context& ctx);
  void spawn_muc_room_info_refresh(Context& ctx, std::vector<std::string> rooms,
                                   std::string reason);
  void on_muc_joined(Context& ctx, std::string room, std::string name);
  void on_muc_join_failed(Context& ctx, std::string room);
  void on_muc_connection_changed(Context& ctx, std::string room, bool connected);
  void on_muc_sync_state_changed(Context& ctx, std::string room, bool syncing);
  void on_muc_left(Context& ctx, std::string room);
  // Deletes the chat row (`what` names the removal in its warning), then publishes the chat list
  // again or asks for a cache write.
  enum class AfterRemoval { ReloadChatList, WriteCache };
  void remove_chat_row(Context& ctx, std::string chat_id, std::string_view what,
                       AfterRemoval after);

  // ---- Fields ----
  helpers::PresenceMap presence_by_jid;
  std::set<std::string> pending_presence;
  std::optional<rt::Addr<tessarin_proto::events::EventBus>> broker;
  std::optional<std::string> open_chat;
  std::string account;
  bool notifications_suppressed = false;
  bool muc_join_in_progress = false;
  bool presence_flush_scheduled = false;
  bool snapshot_write_scheduled = false;
  presence::PresenceWriter presence_writer;

 private:
  // The suppression switch is written by one task at a time, the latest value last.
  rt::Task<void> store_suppression_while_dirty();
  bool suppression_write_running_ = false;
  bool suppression_dirty_ = false;
  // A SetSettingsSuppressed arrived: the stored value read at start no longer applies.
  bool suppression_set_ = false;
};

}  // namespace tessarin_app::chat::state
