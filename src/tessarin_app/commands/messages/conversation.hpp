#pragma once

// The chat list page, the chat view and the chat information page: the list and directory
// snapshots, information queries, mention candidates, drafts and per-chat preferences, chat
// open and close, and client feedback notices. Queries (names beginning with `Request`) are
// answered; the rest are commands without a reply.

#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/models/payloads.hpp"

namespace tessarin_app::commands {

// One roster contact of the directory.
struct ContactEntry {
  // Merged over the contact's resources; Offline without a stored presence.
  tessarin_core::enums::PresenceStatus presence = tessarin_core::enums::PresenceStatus::Offline;
  std::string jid;
  std::string display_name;
  // Empty when none.
  std::string avatar_url;
  // The resources' client names joined by ", ".
  std::string client_names;
  std::string status_text;
  bool is_service = false;
  bool supports_attention = false;
  bool operator==(const ContactEntry&) const = default;
};

// One bookmarked room of the directory, with its chat's state (all false without a chat row).
struct GroupEntry {
  std::string room_jid;
  std::string name;
  std::string avatar_url;
  std::string subject;
  bool connected = false;
  bool syncing = false;
  bool join_pending = false;
  bool operator==(const GroupEntry&) const = default;
};

struct ChatListSnapshotResult {
  std::vector<tessarin_core::models::XmppChat> chats;
  bool operator==(const ChatListSnapshotResult&) const = default;
};

struct ContactsSnapshotResult {
  std::vector<ContactEntry> contacts;
  bool operator==(const ContactsSnapshotResult&) const = default;
};

struct GroupsSnapshotResult {
  std::vector<GroupEntry> groups;
  bool operator==(const GroupsSnapshotResult&) const = default;
};

// The message to show in the details page; none when it cannot be shown.
struct MessageDetailsResult {
  std::optional<tessarin_core::models::XmppMessage> message;
  bool operator==(const MessageDetailsResult&) const = default;
};

// A chat's saved draft; no text when there is none.
struct LoadDraftResult {
  std::string chat_id;
  std::optional<std::string> text;
  bool operator==(const LoadDraftResult&) const = default;
};

}  // namespace tessarin_app::commands

namespace tessarin_app::commands::messages {

// ---- Lists and directory ----

// The chat list as the chat state actor keeps it.
struct RequestChatListSnapshot {
  using Reply = ChatListSnapshotResult;
};

// The chat state actor reloads the chat list from the database.
struct RefreshChatListFromDb {};

struct RequestContacts {
  using Reply = ContactsSnapshotResult;
};

struct RequestGroups {
  using Reply = GroupsSnapshotResult;
};

struct RequestKnownJids {
  using Reply = tessarin_core::models::KnownJidsPayload;
};

// ---- Information queries ----

struct RequestChatInfo {
  tessarin_core::models::ChatId chat_id;
  using Reply = tessarin_core::models::ChatInfoPayload;
};

struct RequestCreateGroupServices {
  using Reply = tessarin_core::models::CreateGroupServicesPayload;
};

struct RequestRoomActivity {
  xmpp::BareJid room;
  using Reply = tessarin_core::models::RoomActivityPayload;
};

// `refresh`: also ask the server for the last-seen time when the stored one is stale.
struct RequestContactStatus {
  xmpp::BareJid contact;
  bool refresh = false;
  using Reply = tessarin_core::models::ContactStatusPayload;
};

struct RequestMucPreview {
  xmpp::BareJid room;
  using Reply = tessarin_core::models::MucRoomPreviewPayload;
};

struct RequestMessageDetails {
  tessarin_core::models::ChatId chat_id;
  std::string message_id;
  using Reply = MessageDetailsResult;
};

// ---- Mention candidates ----

// `chat_name`: the chat's display name as the chat view shows it.
struct RequestMentionCandidates {
  tessarin_core::models::ChatId chat_id;
  std::string chat_name;
  bool is_group = false;
  using Reply = tessarin_core::models::MentionCandidatesPayload;
};

// ---- Drafts and chat preferences ----

struct RequestChatDraft {
  tessarin_core::models::ChatId chat_id;
  using Reply = LoadDraftResult;
};

// An empty text stores an empty draft.
struct SaveChatDraft {
  tessarin_core::models::ChatId chat_id;
  std::string text;
};

// `pinned_lang`: a language code, empty for none.
struct SetTranslationSettingsRequested {
  tessarin_core::models::ChatId chat_id;
  tessarin_core::enums::ChatTranslationMode mode =
      tessarin_core::enums::ChatTranslationMode::Inherit;
  std::string pinned_lang;
};

// `lang`: a language code, empty to clear.
struct SetOutgoingLanguageRequested {
  tessarin_core::models::ChatId chat_id;
  std::string lang;
};

struct SetNotificationSettingRequested {
  tessarin_core::models::ChatId chat_id;
  tessarin_core::enums::NotificationSetting setting =
      tessarin_core::enums::NotificationSetting::Always;
};

struct TogglePinnedRequested {
  tessarin_core::models::ChatId chat_id;
};

// A chat view shows the chat.
struct ChatOpenedRequested {
  tessarin_core::models::ChatId chat_id;
};

// A chat view stops showing the chat.
struct ChatClosedRequested {
  tessarin_core::models::ChatId chat_id;
};

// ---- Client feedback ----

// A local notice in the conversation that never reaches the server.
struct AddClientFeedbackRequested {
  tessarin_core::models::ChatId chat_id;
  std::string text;
};

}  // namespace tessarin_app::commands::messages
