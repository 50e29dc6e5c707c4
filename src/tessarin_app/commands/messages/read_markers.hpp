#pragma once

// What the user has seen, and the actions of a message notification. None has a reply.

#include <string>

#include "tessarin_core/models/ids.hpp"

namespace tessarin_app::commands::messages {

// The newest message the user has seen in the chat; an empty id marks nothing.
struct MarkMessagesAsRead {
  tessarin_core::models::ChatId chat_id;
  std::string message_id;
};

// The whole chat counts as read: its newest message is marked.
struct MarkChatRead {
  tessarin_core::models::ChatId chat_id;
};

// Every chat with unread messages and every channel with unread items.
struct MarkAllChatsRead {};

// A reply typed into a message notification: sent as a text quoting the notified message,
// then the chat is marked read up to it.
struct NotificationReplyRequested {
  tessarin_core::models::ChatId chat_id;
  // The notified message; may be empty.
  std::string message_id;
  std::string text;
  // The notification's account; empty means the stored active one.
  std::string account;
};

struct NotificationMarkRead {
  tessarin_core::models::ChatId chat_id;
  std::string message_id;
};

}  // namespace tessarin_app::commands::messages
