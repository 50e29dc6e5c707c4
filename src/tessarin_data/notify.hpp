#pragma once

// The content of desktop notifications: cards for messages, chats and channel posts, their
// texts, pictures and deep links, the content-free and attention notifications, and the
// decision whether a group message mentions the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/mention.hpp"

namespace tessarin_core::models {
struct XmppMessage;
struct XmppChat;
}  // namespace tessarin_core::models

namespace tessarin_core::channel {
struct ChannelPostNotice;
}

namespace tessarin_data::notify {

using tessarin_core::models::XmppChat;
using tessarin_core::models::XmppMessage;

// The content of one notification.
struct NotificationCard {
  std::string summary;  // first line
  std::string body;     // second line
  // What the notification stands for: "chat:" + a chat id, "chat:__aggregate__" for the
  // content-free notification, "alert:attention" for an attention alert.
  std::string tag;
  std::string route;                 // the deep link handed back when the notification is activated
  std::string message_id;            // the message shown; may be empty
  std::optional<std::string> image;  // a file path; none shows the application icon
  bool no_quick_actions = false;     // never offer reply and mark-as-read
};

// What a room tells about the user and a message's sender, for the mention decision.
struct MucMentionContext {
  std::optional<tessarin_core::models::RoomMentionPermissions> permissions;
  std::string own_role;
  std::string own_affiliation;
  std::string sender_role;
  std::optional<std::string> own_occupant_id;
};

// The UTF-8 bytes of the text with every byte but ASCII letters, digits and "-._~" written as
// "%" and two upper-case hexadecimal digits.
std::string percent_encode_path_segment(std::string_view text);

// The card of one message. Its summary is the chat title (the chat record's name when it has
// one, even an empty one, else the chat id); in a group, the sender's name, " in " and the
// title when the sender has a name.
NotificationCard create_message_card(const XmppMessage& message,
                                     const std::optional<XmppChat>& chat, bool is_group);
// The card that sums up a chat's `count` new messages, `latest` the newest of them.
NotificationCard create_chat_aggregate_card(const XmppMessage& latest,
                                            const std::optional<XmppChat>& chat, bool is_group,
                                            std::uint64_t count);
// The card of a new post in a followed channel, one per channel, without quick actions.
NotificationCard create_channel_post_card(const tessarin_core::channel::ChannelPostNotice& notice);

// The line that shows a message: its text, else its caption, else what kind of message it is.
std::string notification_body(const XmppMessage& message);
// The picture of a message's notification: the chat's photo, else the sender's photo, else the
// placeholder of a group or a contact, the first of them that is an existing file ("file://"
// references taken as paths); none lets the service show the application icon.
std::optional<std::string> notification_image(std::string_view photo,
                                              const std::optional<XmppChat>& chat, bool is_group);
// Whether the message belongs to a group chat: its stanza type is "groupchat", else the chat
// record says so.
bool is_group_message(const XmppMessage& message, const std::optional<XmppChat>& chat);

// The content-free notification that only asks to open the application; empty texts become
// the default ones. Blocks for the bus (up to 5 seconds).
base::Result<void> post_generic_notification(std::string_view summary, std::string_view body);
// An attention alert from `jid`; empty texts become the default ones. Blocks for the bus.
base::Result<void> post_attention_notification(std::string_view jid, std::string_view summary,
                                               std::string_view body);

// Whether a group message should notify a user who asked to hear only of mentions: explicit
// mentions the room allows and that address the user decide alone (unless all of them ask for
// silence); else reference JIDs naming the user, a reply to the user, or the user's JID, bare
// JID or nick in the message's text.
bool should_notify_on_mention(const XmppMessage& message,
                              const std::optional<std::string>& own_nick, std::string_view own_jid,
                              std::string_view own_bare_jid, const MucMentionContext& context);
// Whether the JID (not empty) occurs in the text as it is.
bool contains_jid_mention(std::string_view text, std::string_view jid);
// Whether the nick, trimmed, stands in the text as a whole nick, letter case aside.
bool contains_nick_mention(std::string_view text, std::string_view nick);
// Whether a reply target names the account: its part before the first "/" is the own bare JID
// (not empty), or the whole target equals `candidate`, or its part between the first "/" and
// the next one is the own room nick (not empty). An empty target names no one.
bool reply_to_me(std::string_view target, std::string_view candidate, std::string_view own_bare,
                 std::string_view own_nick);

// Closes and forgets every recorded notification of the chat (freedesktop::clear_chat on the
// application database).
rt::Task<base::Result<void>> clear_chat_notification_async(std::string chat_id);

}  // namespace tessarin_data::notify
