/*
 * Turns read and notification commands into work for the session and the store. Each handler
 * copies what it needs out of the actor and spawns a coroutine, because the lookups wait on the
 * database and the coroutine must not depend on the actor's fields later. The single-chat commands
 * meet in mark_displayed, where an empty message id asks for the newest message. A notification
 * reply posts first the send and then the mark-read command back to the actor, so the marker takes
 * the same path as the others.
 */
#include "tessarin_app/commands/read_markers.hpp"

#include <atomic>
#include <cctype>
#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/channels.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_app/commands/helpers/stored_message.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/channel.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_app::commands {
namespace {

namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::ReplyContext;
using tessarin_core::controller::SendMessageCommand;

// Tells apart ids made within the same millisecond. It is atomic so that concurrent callers cannot
// draw the same number, and it starts again at 0 with each process.
std::atomic<std::uint64_t> notification_temp_id_sequence{0};

// The result is a view into the argument, so the caller has to copy it if it must outlive that
// text.
std::string_view trim_reply_text(std::string_view text) {
  // The parameter is unsigned because std::isspace is undefined for negative values, which the
  // bytes of non-ASCII text can be where char is signed.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Works in two independent halves: the session marks the chats, then the store marks the channels.
// A failed session call is only logged, and no session skips the first half, so channels are
// marked offline as well.
rt::Task<void> mark_all_chats_task(std::string account,
                                   rt::Addr<tessarin_proto::events::EventBus> bus) {
  if (auto client = tessarin_session::session::Client::session()) {
    auto marking = client->mark_all_chats_read();
    auto marked = co_await std::move(marking);
    if (!marked) {
      base::log::debug(kHandlersChatLogTarget, "mark_all_chats_read failed: {}",
                       marked.error().to_string());
    }
  }
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto loading = tessarin_data::db::channel::load_channels(*pool, account);
  auto channels = co_await std::move(loading);
  if (!channels) co_return;
  for (tessarin_data::db::channel::Channel& channel : *channels) {
    // Channels with nothing unread are left out, which saves a write and an update event for each
    // of them.
    if (channel.unread_count <= 0) continue;
    auto marking = tessarin_data::db::channel::mark_read(*pool, account, channel.address);
    auto marked = co_await std::move(marking);
    if (!marked) {
      base::log::warn(kHandlersChatLogTarget, "marking {} read failed: {}",
                      channel.address.to_uri(), marked.error().to_string());
      // One failed channel does not stop the others, and it is not published, since the store
      // still holds its unread items.
      continue;
    }
    // The loaded copy still has the old count; it is cleared by hand so that the event agrees with
    // the store.
    channel.unread_count = 0;
    auto publishing = handlers_chat::publish_channel_read(std::move(channel), account, bus);
    co_await std::move(publishing);
  }
}

// Taken from the actor before the task is spawned. The task reaches the actor only by posting to
// `self`, never through its fields.
struct NotificationReplyCaptures {
  std::string active_account;
  bool session_known = false;
  XmppRecipient<session_messages::SuspendReconnect> suspend_reconnect;
  rt::Addr<CommandActor> self;
};

rt::Task<void> notification_reply_task(NotificationReplyCaptures c,
                                       messages::NotificationReplyRequested m) {
  // A blank reply ends before any lookup, so it neither sends a text nor marks the chat read.
  const std::string text(trim_reply_text(m.text));
  if (text.empty()) co_return;
  auto resolving = notification_account(m.account);
  std::optional<std::string> account = co_await std::move(resolving);
  if (!account) {
    base::log::warn(kHandlersChatLogTarget, "notification reply: no account available; dropping");
    co_return;
  }
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kHandlersChatLogTarget, "notification reply: db unavailable; dropping");
    co_return;
  }
  auto asking_group = tessarin_data::db::chat::chat_is_group(*pool, *account, m.chat_id.str());
  auto group = co_await std::move(asking_group);
  // A failed lookup counts as a direct chat, so the reply still goes out.
  const bool is_group = group && *group;
  ReplyContext reply;
  // The quote is optional: without an id, or when the message cannot be loaded, `reply` stays
  // empty and the text is sent unquoted.
  if (!m.message_id.empty()) {
    auto loading = helpers::load_account_message(*pool, *account, m.message_id);
    auto loaded = co_await std::move(loading);
    if (loaded && *loaded) {
      const tessarin_core::models::XmppMessage& quoted = **loaded;
      reply.id = quoted.id;
      reply.text = quoted.text.empty() ? quoted.caption : quoted.text;
      reply.sender =
          quoted.sender_name.empty() ? std::string(quoted.sender_str()) : quoted.sender_name;
    }
  }
  // This is the state at the time the command arrived, not after the lookups above; without a
  // session there is no recipient to tell.
  if (c.session_known) {
    tell_session(c.suspend_reconnect, session_messages::SuspendReconnect{.force = false});
  }
  // The chat id is copied here because the mark-read command below still needs it. That command is
  // posted last, so a reply dropped earlier leaves the chat unread.
  c.self.do_send(messages::SendMessageRequested{
      .command = SendMessageCommand{.chat_id = m.chat_id,
                                    .local_id = notification_temp_id(),
                                    .account = std::move(*account),
                                    .content = {OutgoingMessageContent::Text{.text = text}},
                                    .reply = std::move(reply),
                                    .is_group = is_group},
      .force_jingle = false,
      .jingle_ibb = false});
  c.self.do_send(messages::NotificationMarkRead{.chat_id = std::move(m.chat_id),
                                                .message_id = std::move(m.message_id)});
}

}  // namespace

MarkReadCtx MarkReadCtx::of(const CommandActor& actor) {
  return MarkReadCtx{.account = actor.account,
                     .session = actor.xmpp ? actor.xmpp->mark_displayed : std::nullopt};
}

rt::Task<void> MarkReadCtx::mark_displayed(MarkReadCtx ctx, tessarin_core::models::ChatId chat,
                                           std::string message_id) {
  if (!ctx.session) co_return;
  auto resolving = notification_account(ctx.account);
  std::optional<std::string> account = co_await std::move(resolving);
  if (!account) {
    base::log::warn(kHandlersChatLogTarget,
                    "mark displayed: no account available; dropping chat={}", chat.str());
    co_return;
  }
  // The query returns one row for each chat of the account, so the wanted chat is picked out here.
  // With no matching row the id stays empty and no marker is sent.
  if (message_id.empty()) {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return;
    auto loading = tessarin_data::db::message::last_message_per_chat(*pool, *account);
    auto newest = co_await std::move(loading);
    if (!newest) co_return;
    for (const auto& row : *newest) {
      if (row.chat_id == chat.str()) message_id = row.uid;
    }
    if (message_id.empty()) co_return;
  }
  ctx.session->do_send(session_messages::MarkDisplayed{.chat = std::move(chat),
                                                       .account = std::move(*account),
                                                       .message_id = std::move(message_id)});
}

rt::Task<std::optional<std::string>> notification_account(std::string account) {
  // An account named by the caller wins without a look at the store, even after an explicit
  // logout.
  if (!account.empty()) co_return account;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::nullopt;
  auto asking_logout = tessarin_data::db::app_state::is_explicit_logout(*pool);
  auto logged_out = co_await std::move(asking_logout);
  // An unreadable logout flag is treated like a logout, so a store error cannot make the app act
  // for an account the user has left.
  if (!logged_out || *logged_out) co_return std::nullopt;
  auto reading = tessarin_data::db::app_state::active_account(*pool);
  auto active = co_await std::move(reading);
  if (!active || !*active || (*active)->empty()) co_return std::nullopt;
  co_return std::move(**active);
}

LocalMessageId notification_temp_id() {
  // fetch_add returns the value before the increment, so the first id ends in "-0" and the next in
  // "-1", even if both carry the same milliseconds.
  const std::uint64_t sequence = notification_temp_id_sequence.fetch_add(1);
  auto id = LocalMessageId::from_string("local-notify-" +
                                        std::to_string(tessarin_core::time::now_unix_millis()) +
                                        "-" + std::to_string(sequence));
  // The fixed prefix keeps the text from being empty, so a refusal here is a broken invariant and
  // not bad input.
  if (!id) throw std::logic_error("generated local temp ids must be non-empty");
  return std::move(*id);
}

// The cast holds only while this object is the ReadMarkers base of a CommandActor; on an object of
// its own it would be undefined behaviour.
CommandActor& ReadMarkers::self() {
  return static_cast<CommandActor&>(*this);
}

void ReadMarkers::handle(messages::MarkMessagesAsRead m, CommandContext& ctx) {
  // An empty id must stop here: further on it means the newest message, and the chat would be
  // marked beyond what the user has seen.
  if (m.message_id.empty()) return;
  ctx.spawn(MarkReadCtx::mark_displayed(MarkReadCtx::of(self()), std::move(m.chat_id),
                                        std::move(m.message_id)));
}

void ReadMarkers::handle(messages::MarkChatRead m, CommandContext& ctx) {
  ctx.spawn(MarkReadCtx::mark_displayed(MarkReadCtx::of(self()), std::move(m.chat_id), ""));
}

void ReadMarkers::handle(messages::MarkAllChatsRead, CommandContext& ctx) {
  ctx.spawn(mark_all_chats_task(self().account, self().event_bus));
}

void ReadMarkers::handle(messages::NotificationReplyRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  NotificationReplyCaptures captures{
      .active_account = a.account,
      .session_known = a.xmpp.has_value(),
      .suspend_reconnect = a.xmpp ? a.xmpp->suspend_reconnect : std::nullopt,
      .self = ctx.address(),
  };
  ctx.spawn(notification_reply_task(std::move(captures), std::move(m)));
}

// Unlike MarkMessagesAsRead this lets an empty id through, so a notification without a message id
// marks the chat up to its newest message.
void ReadMarkers::handle(messages::NotificationMarkRead m, CommandContext& ctx) {
  ctx.spawn(MarkReadCtx::mark_displayed(MarkReadCtx::of(self()), std::move(m.chat_id),
                                        std::move(m.message_id)));
}

}  // namespace tessarin_app::commands
