/*
 * Builds the text, picture, tag and deep link of notifications from messages, chats and channel
 * posts, and posts those that no chat keeps. The message and aggregate cards meet in chat_card,
 * which fills in what both need; a channel post builds its card by itself. The generic and
 * attention alerts go through post_unmanaged straight to freedesktop::post_raw, which blocks the
 * calling thread. The code keeps no state between calls, but choosing a picture looks at the file
 * system. The tags matter beyond this code: the posting side reads the chat id and the right to
 * quick actions from them.
 */
#include "tessarin_data/notify.hpp"

#include <filesystem>
#include <system_error>

#include "tessarin_core/channel_post_notice.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/xmpp_uri.hpp"
#include "tessarin_data/notify/freedesktop.hpp"

namespace tessarin_data::notify {
namespace {

using tessarin_core::enums::MessageEncryptionState;
using tessarin_core::enums::MessageType;

// The start of every deep link: "/chat/" and an id, "/chats" for the list, or "/channel/" with a
// channel id and a post id.
constexpr std::string_view kRouteBase = "tessarin://notifications.tessarin.quarrystone";
// post_managed in freedesktop.cpp strips the same prefix to get the chat id, so the two constants
// must stay equal.
constexpr std::string_view kChatTagPrefix = "chat:";
constexpr std::string_view kDefaultSummary = "Tessarin notification";
constexpr std::string_view kDefaultBody = "Open Tessarin to view the notification";
constexpr std::string_view kContactPlaceholder =
    "/usr/share/vuzedid-tessarin/assets/notification-contact.svg";
constexpr std::string_view kGroupPlaceholder =
    "/usr/share/vuzedid-tessarin/assets/notification-channel.svg";
constexpr std::string_view kFileScheme = "file://";

// Encoding keeps the id a single path segment: "room@host/nick" becomes "room%40host%2Fnick", so
// its slash cannot start another segment.
std::string chat_route(std::string_view chat_id) {
  return std::string(kRouteBase) + "/chat/" + percent_encode_path_segment(chat_id);
}

// The error_code overload makes a missing or unreachable path give false instead of throwing.
bool is_regular_file(std::string_view path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ignored);
}

// A picture reference as a path: a "file://" prefix dropped; none unless it names an existing
// regular file.
std::optional<std::string> picture_file(std::string_view reference) {
  if (reference.starts_with(kFileScheme)) reference.remove_prefix(kFileScheme.size());
  if (reference.empty() || !is_regular_file(reference)) return std::nullopt;
  return std::string(reference);
}

// The chat record's name when it has one (even an empty one), else the chat id.
std::string chat_title(const XmppMessage& message, const std::optional<XmppChat>& chat) {
  if (chat && chat->name) return *chat->name;
  return message.chat_id.str();
}

// Takes the name stored in the message, else the nick of the sender id, else the whole id. Without
// a name and an id the result is empty, and create_message_card then shows the title alone.
std::string sender_name(const XmppMessage& message) {
  if (!message.sender_name.empty()) return message.sender_name;
  if (!message.sender_id) return {};
  return message.sender_id->nick().value_or(message.sender_id->str());
}

// The fields a message card and an aggregate card share.
NotificationCard chat_card(const XmppMessage& message, const std::optional<XmppChat>& chat,
                           bool is_group, std::string summary, std::string body) {
  const std::string& chat_id = message.chat_id.str();
  return NotificationCard{.summary = std::move(summary),
                          .body = std::move(body),
                          .tag = std::string(kChatTagPrefix) + chat_id,
                          .route = chat_route(chat_id),
                          .message_id = message.id,
                          .image = notification_image(message.sender_photo, chat, is_group)};
}

// Posts a card that no chat keeps (replaces nothing); its id is not needed later.
base::Result<void> post_unmanaged(std::string_view summary, std::string_view body, std::string tag,
                                  std::string route) {
  // message_id and image stay unset, so the posting side falls back to the application icon.
  const NotificationCard card{.summary = std::string(summary.empty() ? kDefaultSummary : summary),
                              .body = std::string(body.empty() ? kDefaultBody : body),
                              .tag = std::move(tag),
                              .route = std::move(route)};
  // 0 replaces nothing, so every call shows a further notification.
  auto posted = freedesktop::post_raw(card, 0);
  if (!posted) return std::move(posted).error();
  return base::ok();
}

}  // namespace

std::string percent_encode_path_segment(std::string_view text) {
  return tessarin_core::xmpp_uri::percent_encode(text);
}

NotificationCard create_message_card(const XmppMessage& message,
                                     const std::optional<XmppChat>& chat, bool is_group) {
  std::string title = chat_title(message, chat);
  // Left empty outside groups, where the title already tells who writes.
  std::string sender = is_group ? sender_name(message) : std::string();
  // "Ann" in the chat "Garden" gives "Ann in Garden". The title is moved only in the branch that
  // does not read it again.
  std::string summary = sender.empty() ? std::move(title) : sender + " in " + title;
  return chat_card(message, chat, is_group, std::move(summary), notification_body(message));
}

// The picture and message id come from `latest`, while the body is only the count, as in "5 new
// messages". The sender is not named, even in a group.
NotificationCard create_chat_aggregate_card(const XmppMessage& latest,
                                            const std::optional<XmppChat>& chat, bool is_group,
                                            std::uint64_t count) {
  return chat_card(latest, chat, is_group, chat_title(latest, chat),
                   std::to_string(count) + " new messages");
}

// The tag has the form of a chat's, which alone would earn quick actions; no_quick_actions takes
// them away. No placeholder stands in for a missing photo, so the application icon is shown.
NotificationCard create_channel_post_card(const tessarin_core::channel::ChannelPostNotice& notice) {
  return NotificationCard{
      .summary = notice.channel_title.empty() ? notice.channel_id : notice.channel_title,
      .body = notice.title,
      .tag = std::string(kChatTagPrefix) + notice.channel_id,
      .route = std::string(kRouteBase) + "/channel/" +
               percent_encode_path_segment(notice.channel_id) + "/" +
               percent_encode_path_segment(notice.post_id),
      .message_id = notice.post_id,
      .image = picture_file(notice.photo),
      .no_quick_actions = true};
}

// Text and caption come before the decryption check, so a message that has either shows it
// whatever its encryption state. The type gives a label only when nothing else is left.
std::string notification_body(const XmppMessage& message) {
  if (!message.text.empty()) return message.text;
  if (!message.caption.empty()) return message.caption;
  if (message.encryption_state == MessageEncryptionState::DecryptionError) {
    return "Could not decrypt message";
  }
  switch (message.msg_type) {
    case MessageType::Image:
      return "Photo";
    case MessageType::Video:
      return "Video";
    case MessageType::Voice:
    case MessageType::Audio:
      return "Audio";
    case MessageType::Document:
      return "Document";
    case MessageType::Contact:
      return message.file_name.empty() ? "Contact" : "Contact: " + message.file_name;
    case MessageType::Sticker:
      return "Sticker";
    // Types without a label of their own still get a line of text.
    default:
      return "New message";
  }
}

std::optional<std::string> notification_image(std::string_view photo,
                                              const std::optional<XmppChat>& chat, bool is_group) {
  // A chat photo whose file is gone does not end the search: the sender's photo and then the
  // placeholder are tried.
  if (chat && chat->photo) {
    if (auto file = picture_file(*chat->photo)) return file;
  }
  if (auto file = picture_file(photo)) return file;
  return picture_file(is_group ? kGroupPlaceholder : kContactPlaceholder);
}

// The message's own kind is enough, so a group message is recognised even without a chat record.
bool is_group_message(const XmppMessage& message, const std::optional<XmppChat>& chat) {
  if (message.kind == "groupchat") return true;
  return chat && chat->is_group;
}

// The tag begins like a chat's but is excluded by name from quick actions. The route opens the
// list of chats, as no single chat is meant.
base::Result<void> post_generic_notification(std::string_view summary, std::string_view body) {
  return post_unmanaged(summary, body, "chat:__aggregate__", std::string(kRouteBase) + "/chats");
}

// Activating it opens the chat of `jid`. The tag lacks the "chat:" prefix, so no quick actions are
// offered.
base::Result<void> post_attention_notification(std::string_view jid, std::string_view summary,
                                               std::string_view body) {
  return post_unmanaged(summary, body, "alert:attention", chat_route(jid));
}

bool reply_to_me(std::string_view target, std::string_view candidate, std::string_view own_bare,
                 std::string_view own_nick) {
  // Has to come first: an empty target would equal an empty candidate.
  if (target.empty()) return false;
  const auto slash = target.find('/');
  // Without a slash substr takes the whole target, so "me@host" and "me@host/phone" both match the
  // own bare JID "me@host".
  if (!own_bare.empty() && target.substr(0, slash) == own_bare) return true;
  if (target == candidate) return true;
  if (slash == std::string_view::npos || own_nick.empty()) return false;
  // For "room@host/ann/x" the rest is "ann/x" and the part compared is "ann". The room before the
  // slash is not compared, so the caller has to ensure that the nick belongs to that room.
  const auto rest = target.substr(slash + 1);
  return rest.substr(0, rest.find('/')) == own_nick;
}

rt::Task<base::Result<void>> clear_chat_notification_async(std::string chat_id) {
  return freedesktop::clear_chat(std::move(chat_id));
}

}  // namespace tessarin_data::notify
