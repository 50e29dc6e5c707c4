#pragma once

// Whether one received message raises a desktop notification: the rules run in a fixed order
// and the first that refuses ends the decision. Part of tessarin_app::notifications.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "rt/executor.hpp"
#include "tessarin_core/channel_post_notice.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/notify.hpp"

namespace tessarin_app::notifications {

inline constexpr std::string_view kNotificationsLogTarget = "tessarin_app::notifications";

using tessarin_core::models::ChatId;
using tessarin_core::models::XmppChat;
using tessarin_core::models::XmppMessage;

// One item waiting for the next flush: a received message or a new post of a followed channel.
using Notifiable = std::variant<XmppMessage, tessarin_core::channel::ChannelPostNotice>;

// Asks the chat state actor for a chat's record; none when the chat is unknown or the actor
// does not answer.
using ChatRecordSource = std::function<rt::Task<std::optional<XmppChat>>(ChatId)>;

// What a decision needs of the actor, copied when a flush starts.
struct NotificationContext {
  // Both empty while no session is connected; the bare JID is the account of every lookup.
  std::string own_jid;
  std::string own_bare_jid;
  // Empty until the actor system has wired the chat state actor.
  ChatRecordSource chat_state;
};

// A message that is to be shown, with what its card is made of.
struct PendingNotification {
  XmppMessage message;
  std::optional<XmppChat> chat;
  bool is_group = false;
};

// The decision for one message; never fails: whatever cannot be read falls back to a default.
// A message let through is marked in the once-only store.
rt::Task<std::optional<PendingNotification>> notification_for_message(NotificationContext context,
                                                                      XmppMessage message);

// The room's mention context for the account, from the application database; empty when the
// database cannot be opened or read.
rt::Task<tessarin_data::notify::MucMentionContext> load_muc_mention_context(
    std::string account, std::string room, std::string own_nick, std::string sender_nick);

}  // namespace tessarin_app::notifications
