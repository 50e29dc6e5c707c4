/*
 * Decides whether one received message becomes a desktop notification. notification_for_message
 * starts with flags on the message itself, then brings in gateways, the chat's record, room
 * privacy and mention data, and leaves at the first rule that refuses. The once-only mark is set
 * last, so a message refused by an earlier rule is not recorded as seen. Database reads that fail
 * give unknown privacy or an empty mention context, and the decision goes on with those.
 */
#include "tessarin_app/notifications/decision.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/ops/muc.hpp"
#include "tessarin_proto/sm/push_gateways.hpp"

namespace tessarin_app::notifications {

namespace {

using tessarin_core::enums::NotificationSetting;
using tessarin_proto::ops::muc::RoomPrivacy;

// "always", "on-mention" or "never".
std::string_view notification_setting_word(NotificationSetting setting) {
  return tessarin_core::enums::as_protocol(setting);
}

rt::Task<RoomPrivacy> room_privacy_of(std::string room) {
  auto pool = co_await tessarin_data::db::open();
  // Unknown is not MembersOnly, so a room whose privacy cannot be read notifies on mentions.
  if (!pool) co_return RoomPrivacy::Unknown;
  auto reading = tessarin_proto::ops::muc::cached_room_privacy(std::move(*pool), std::move(room));
  co_return co_await std::move(reading);
}

// The chat's own setting, else what its kind of chat gets by default: a members-only room
// notifies always, any other room on mentions, a direct chat always.
rt::Task<NotificationSetting> effective_setting(const std::optional<XmppChat>& chat, bool is_group,
                                                const ChatId& chat_id) {
  // Returned ahead of the privacy lookup, so a chat with its own setting costs no database access
  // here.
  if (chat && chat->notification_setting) co_return *chat->notification_setting;
  if (!is_group) co_return NotificationSetting::Always;
  const RoomPrivacy privacy = co_await room_privacy_of(chat_id.str());
  co_return privacy == RoomPrivacy::MembersOnly ? NotificationSetting::Always
                                                : NotificationSetting::OnMention;
}

// The reference parameters are sound because notification_for_message awaits this task at once and
// keeps the referenced values in its own frame until it ends. Do not spawn it detached.
rt::Task<bool> mentions_account(const NotificationContext& context, const XmppMessage& message,
                                const std::optional<XmppChat>& chat, bool is_group) {
  std::optional<std::string> room_nick = chat ? chat->room_nick : std::nullopt;
  tessarin_data::notify::MucMentionContext mention;
  // Room data is loaded for groups. For a direct chat the mention context stays at its default and
  // the JIDs and message have to suffice.
  if (is_group) {
    std::string sender_nick;
    // A sender without an id or a nick is looked up with an empty nick.
    if (message.sender_id) sender_nick = message.sender_id->nick().value_or("");
    auto loading = load_muc_mention_context(context.own_bare_jid, message.chat_id.str(),
                                            room_nick.value_or(""), std::move(sender_nick));
    mention = co_await std::move(loading);
  }
  co_return tessarin_data::notify::should_notify_on_mention(message, room_nick, context.own_jid,
                                                            context.own_bare_jid, mention);
}

}  // namespace

rt::Task<tessarin_data::notify::MucMentionContext> load_muc_mention_context(
    std::string account, std::string room, std::string own_nick, std::string sender_nick) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return tessarin_data::notify::MucMentionContext{};
  auto loading = tessarin_data::db::muc::load_muc_mention_context(
      std::move(*pool), std::move(account), std::move(room), std::move(own_nick),
      std::move(sender_nick));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return tessarin_data::notify::MucMentionContext{};
  co_return std::move(*loaded);
}

rt::Task<std::optional<PendingNotification>> notification_for_message(NotificationContext context,
                                                                      XmppMessage message) {
  // 1. Own messages and the application's own feedback lines.
  if (message.is_outgoing || message.is_client_feedback) co_return std::nullopt;

  // 2. Traffic of the account's gateways.
  auto loading_gateways = tessarin_proto::sm::gateways(context.own_bare_jid);
  const auto gateways = co_await std::move(loading_gateways);
  // Either match refuses: a message is dropped if its chat or its sender is a gateway service.
  if (tessarin_proto::sm::is_gateway_service_jid(message.chat_id.str(), gateways) ||
      tessarin_proto::sm::is_gateway_service_jid(message.sender_str(), gateways)) {
    co_return std::nullopt;
  }

  // 3. The chat's record, when the chat state actor knows the chat.
  std::optional<XmppChat> chat;
  // Calling an empty std::function throws, so the test is needed while no source has been wired.
  // The chat then stays none and the defaults apply.
  if (context.chat_state) {
    auto asking = context.chat_state(message.chat_id);
    chat = co_await std::move(asking);
  }

  // 4-6. Group flag, room privacy and the setting in force.
  const bool is_group = tessarin_data::notify::is_group_message(message, chat);
  // Needs the group flag, which in turn is worked out from the chat's record, so these steps
  // cannot be swapped.
  auto choosing = effective_setting(chat, is_group, message.chat_id);
  const NotificationSetting setting = co_await std::move(choosing);

  // 7-8. Mentions count only where the setting asks for them.
  bool is_mention = false;
  // With Always or Never the answer would change nothing, so the lookup is spared and the log
  // shows is_mention as false.
  if (setting == NotificationSetting::OnMention) {
    auto checking = mentions_account(context, message, chat, is_group);
    is_mention = co_await std::move(checking);
  }
  const std::string& chat_text = message.chat_id.str();
  // Always passes whatever is_mention holds. OnMention passes with a mention and is refused
  // without one.
  if (setting == NotificationSetting::Never ||
      (setting == NotificationSetting::OnMention && !is_mention)) {
    base::log::debug(kNotificationsLogTarget,
                     "notify: suppressed chat={} setting={} is_group={} is_mention={}", chat_text,
                     notification_setting_word(setting), is_group, is_mention);
    co_return std::nullopt;
  }

  // 9. Once only, across this process and the push helper.
  auto sighting = tessarin_core::notify_seen::first_sighting(message);
  if (!co_await std::move(sighting)) {
    base::log::debug(kNotificationsLogTarget, "notify: already seen chat={}", chat_text);
    co_return std::nullopt;
  }

  // 10.
  base::log::debug(kNotificationsLogTarget, "notify: posting chat={} setting={} is_group={}",
                   chat_text, notification_setting_word(setting), is_group);
  // chat_text refers into the message, so it must not be used after this move.
  co_return PendingNotification{
      .message = std::move(message), .chat = std::move(chat), .is_group = is_group};
}

}  // namespace tessarin_app::notifications
