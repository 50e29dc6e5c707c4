#pragma once

// The messages of the chat state actor (tessarin_app/chat/state.hpp). The command actor forwards
// the QML side's chat-list queries and per-chat preferences with them; the actor sends the last
// four to itself from its own tasks. Module tessarin_app::chat::state::messages.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rt/actor.hpp"
#include "tessarin_app/chat/state/helpers.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "tessarin_core/models/room.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::chat::state::messages {

struct SetBroker {
  rt::Addr<tessarin_proto::events::EventBus> broker;
};

// The account's chat list as the database gives it; empty without an account.
struct GetChatList {
  using Reply = std::vector<tessarin_core::models::XmppChat>;
};

struct GetChatInfo {
  tessarin_core::models::ChatId chat_id;
  using Reply = tessarin_core::models::ChatInfoPayload;
};

// The stored draft; the empty text when there is none.
struct GetDraft {
  std::string chat_id;
  using Reply = std::string;
};

// The empty draft removes the stored one. Answered once the chat is published again.
struct SetDraft {
  std::string chat_id;
  std::string draft;
};

// Reopens the chat unless it is a room that was left; answered once that is done.
struct OpenChat {
  std::string chat_id;
};

struct CloseChat {
  std::string chat_id;
};

// Answered after the chat was published with its new pin.
struct SetPinned {
  std::string chat_id;
  bool pinned = false;
};

// Answered after the chat was published with its new setting.
struct SetNotificationSetting {
  std::string chat_id;
  tessarin_core::enums::NotificationSetting setting =
      tessarin_core::enums::NotificationSetting::Always;
};

struct GetSettings {
  using Reply = tessarin_core::models::SettingsPayload;
};

// Kept in the application state, so that it holds without a session and after a restart.
struct SetSettingsSuppressed {
  bool suppressed = false;
};

// Publishes the account's whole chat list again.
struct ReloadChatsFromDb {};

// Forgets the account and its presence: another account is about to be signed in.
struct ClearChatState {};

// Builds the start-up snapshot from the roster and the bookmarks.
struct LoadStartupSnapshot {
  bool refresh_all_rooms = false;
};

struct StartupSnapshotLoaded {
  std::vector<tessarin_core::models::XmppChat> chats;
  // The account's bare JID; empty when unknown.
  std::string account;
  bool notifications_suppressed = false;
  bool refresh_all_rooms = false;
};

// Presence read back from the store for `account`.
struct RestorePresence {
  helpers::PresenceMap presence;
  std::string account;
};

// Room information fetched for the rooms in `requested`.
struct UpdateMucRoomInfo {
  std::map<std::string, tessarin_core::models::MucRoomInfo> infos;
  std::set<std::string> requested;
};

}  // namespace tessarin_app::chat::state::messages
