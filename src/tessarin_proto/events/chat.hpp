#pragma once

// Events about chats of the chat list: records, counts, typing, languages and the
// notification and translation switches.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/chat_updates.hpp"

namespace tessarin_proto::events {

// Chat states (XEP-0085).
enum class ChatState { Active, Composing, Gone, Inactive, Paused };

// A contact's or room occupant's chat state.
struct ChatStateUpdate {
  std::string chat_id;
  // The occupant's nick in a room; otherwise the chat written out.
  std::string sender_id;
  // May be empty.
  std::string sender_name;
  ChatState state = ChatState::Active;
  // It came from a room.
  bool is_group = false;
};

struct ChatStateUpdated {
  static constexpr std::string_view kName = "ChatStateUpdated";
  ChatStateUpdate update;
};

struct ChatUnreadCountUpdated {
  static constexpr std::string_view kName = "ChatUnreadCountUpdated";
  std::string chat_id;
  std::int64_t unread_count = 0;
  bool has_mention = false;
};

// A chat's translation or outgoing-language settings changed.
struct ContactLanguageChanged {
  static constexpr std::string_view kName = "ContactLanguageChanged";
  std::string jid;
};

// The chat as it now stands.
struct ChatUpdated {
  static constexpr std::string_view kName = "ChatUpdated";
  tessarin_core::models::XmppChat chat;
};

struct ChatMetadataUpdated {
  static constexpr std::string_view kName = "ChatMetadataUpdated";
  tessarin_core::models::ChatMetadataUpdate update;
};

// The account's whole chat list.
struct ChatListReset {
  static constexpr std::string_view kName = "ChatListReset";
  std::vector<tessarin_core::models::XmppChat> chats;
};

struct ChatRemoved {
  static constexpr std::string_view kName = "ChatRemoved";
  std::string chat_id;
  bool is_group = false;
};

struct NotificationsSuppressedChanged {
  static constexpr std::string_view kName = "NotificationsSuppressedChanged";
  bool suppressed = false;
};

// Whether the outside translation service is available for sending translations.
struct TranslationSendingAvailabilityChanged {
  static constexpr std::string_view kName = "TranslationSendingAvailabilityChanged";
  bool available = false;
};

}  // namespace tessarin_proto::events
