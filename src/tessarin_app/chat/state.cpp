/*
 * Answers the chat state messages from the database and stores what they change. A preference
 * handler packs its write into a closure and hands it to persist_and_republish, which writes,
 * reads the row back and sends it out through publish(). The suppression switch has a path of its
 * own, where one task at a time stores the latest value. The two reload operations spawn tasks
 * that read a row or the list and publish it; the list also goes to the cache file. Since fields
 * can change during a wait, tasks carry copies of the account or test the fields again afterwards.
 */
#include "tessarin_app/chat/state.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "tessarin_app/chat/cache.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/profiles.hpp"

namespace tessarin_app::chat::state {

namespace {

namespace chat_db = tessarin_data::db::chat;
using tessarin_core::models::XmppChat;
using tessarin_proto::events::AppEvent;

inline constexpr std::string_view kSuppressedKey = "notifications_suppressed";

// The chat as it now stands; none when the database cannot be opened or read.
rt::Task<std::optional<XmppChat>> reread_chat_state_row(std::string account, std::string chat_id) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::nullopt;
  auto loading = chat_db::load_chat(*pool, std::move(account), std::move(chat_id));
  auto chat = co_await std::move(loading);
  if (!chat) co_return std::nullopt;
  co_return std::move(*chat);
}

// The account's chat list; empty when it cannot be read.
rt::Task<std::vector<XmppChat>> read_chat_state_list(std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::vector<XmppChat>{};
  auto loading = chat_db::load_chats(*pool, std::move(account));
  auto chats = co_await std::move(loading);
  if (!chats) co_return std::vector<XmppChat>{};
  co_return std::move(*chats);
}

// One write of a chat preference, made on the pool it is given.
using ChatPreferenceWrite =
    std::move_only_function<rt::Task<base::Result<void>>(tessarin_data::db::Pool)>;

// Write, re-read, publish. A failed write is logged as `failure` followed by the error, and the
// chat is still read and published as it really is.
rt::Task<void> persist_and_republish(ChatStateActor& actor, std::string account,
                                     std::string chat_id, ChatPreferenceWrite write,
                                     std::string_view target, std::string failure) {
  // The strings and the write are taken by value because the task can outlive its caller. `target`
  // is only a view, so it must name something that lasts, as the log target constants do.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // `write` lives in this coroutine's frame, so what it captured lasts as long as the task it
  // returns.
  auto writing = write(*pool);
  auto written = co_await std::move(writing);
  if (!written) base::log::warn(target, "{}{}", failure, written.error().to_string());
  auto rereading = reread_chat_state_row(std::move(account), std::move(chat_id));
  auto chat = co_await std::move(rereading);
  if (chat) actor.publish(tessarin_proto::events::ChatUpdated{std::move(*chat)});
}

rt::Task<void> adopt_last_account(ChatStateActor& actor) {
  auto reading = tessarin_data::profiles::read_last_jid();
  auto last = co_await std::move(reading);
  // Tested after the wait, because a connection may have set the account meanwhile, and that one
  // stays.
  if (actor.account.empty() && last) actor.account = std::move(*last);
}

}  // namespace

rt::Task<bool> stored_notifications_suppressed() {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return false;
  auto reading = tessarin_data::db::app_state::get(*pool, std::string(kSuppressedKey));
  auto stored = co_await std::move(reading);
  // True only when the read succeeded, a value is stored and it is exactly "1"; a stored "0" gives
  // false.
  co_return stored&&* stored&&** stored == "1";
}

rt::Task<base::Result<void>> store_notifications_suppressed(bool suppressed) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  auto writing =
      tessarin_data::db::app_state::set(*pool, std::string(kSuppressedKey), suppressed ? "1" : "0");
  co_return co_await std::move(writing);
}

void ChatStateActor::started(Context& ctx) {
  ctx.spawn(adopt_last_account(*this));
  // The lambda is a coroutine and captures nothing: its closure is gone when started() returns,
  // while parameters are kept in the coroutine frame. The spawned coroutine lambdas further down
  // also take their data as parameters.
  auto load_suppression = [](ChatStateActor& actor) -> rt::Task<void> {
    auto reading = stored_notifications_suppressed();
    const bool stored = co_await std::move(reading);
    // If the user switches suppression on while a stored "0" is being read, the late false must
    // not undo it.
    if (!actor.suppression_set_) actor.notifications_suppressed = stored;
  };
  ctx.spawn(load_suppression(*this));
}

void ChatStateActor::publish(AppEvent event) const {
  // Before SetBroker has arrived an event is dropped, not kept for later.
  if (broker) broker->do_send(tessarin_proto::events::PublishEvent::from(std::move(event)));
}

void ChatStateActor::handle(messages::SetBroker m, Context&) {
  broker = std::move(m.broker);
}

rt::Task<std::vector<XmppChat>> ChatStateActor::handle(messages::GetChatList, Context&) {
  if (account.empty()) co_return std::vector<XmppChat>{};
  auto reading = read_chat_state_list(account);
  co_return co_await std::move(reading);
}

rt::Task<std::string> ChatStateActor::handle(messages::GetDraft m, Context&) {
  if (account.empty()) co_return std::string();
  // Copied before the first wait, since the field may name another account by the time the pool is
  // open.
  std::string current = account;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::string();
  auto loading = chat_db::load_draft(*pool, std::move(current), std::move(m.chat_id));
  auto draft = co_await std::move(loading);
  if (!draft || !*draft) co_return std::string();
  co_return std::move(**draft);
}

rt::Task<void> ChatStateActor::handle(messages::SetDraft m, Context&) {
  if (account.empty()) co_return;
  std::string failure =
      fmt::format("persist draft failed account={} chat={} err=", account, m.chat_id);
  // The closure runs only once the pool is open, so it holds its own account and chat: a change of
  // account in between cannot send the draft to the wrong one.
  auto persisting = persist_and_republish(
      *this, account, m.chat_id,
      [account = account, chat = m.chat_id, draft = std::move(m.draft)](auto pool) {
        return chat_db::set_draft(std::move(pool), account, chat, draft);
      },
      kHandlersLogTarget, std::move(failure));
  co_await std::move(persisting);
}

rt::Task<void> ChatStateActor::handle(messages::OpenChat m, Context&) {
  open_chat = m.chat_id;
  if (account.empty()) co_return;
  std::string current = account;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // A room that was left stays closed until it is joined again.
  auto checking = chat_db::load_chat(*pool, current, m.chat_id);
  auto before = co_await std::move(checking);
  // Only a row that was read and is both a group and closed stops here; a failed or empty read
  // goes on to the write. open_chat stays set either way.
  if (before && *before && (*before)->is_group && (*before)->closed) co_return;
  std::string failure =
      fmt::format("persist open-chat closed=false failed chat={} err=", m.chat_id);
  auto persisting = persist_and_republish(
      *this, current, m.chat_id,
      [account = current, chat = m.chat_id](auto pool) {
        return chat_db::set_closed(std::move(pool), account, chat, false);
      },
      kHandlersLogTarget, std::move(failure));
  co_await std::move(persisting);
}

void ChatStateActor::handle(messages::CloseChat m, Context&) {
  // A late close must not clear a newer chat: after opening A and then B, closing A leaves B open.
  if (open_chat && *open_chat == m.chat_id) open_chat.reset();
}

rt::Task<void> ChatStateActor::handle(messages::SetPinned m, Context&) {
  // With no account the request ends without an error and without an event.
  if (account.empty()) co_return;
  std::string failure =
      fmt::format("persist pin state failed account={} chat={} err=", account, m.chat_id);
  auto persisting = persist_and_republish(
      *this, account, m.chat_id,
      [account = account, chat = m.chat_id, pinned = m.pinned](auto pool) {
        return chat_db::set_pinned(std::move(pool), account, chat, pinned);
      },
      kHandlersLogTarget, std::move(failure));
  co_await std::move(persisting);
}

rt::Task<void> ChatStateActor::handle(messages::SetNotificationSetting m, Context&) {
  if (account.empty()) co_return;
  std::string failure = fmt::format(
      "persist notification setting failed account={} chat={} err=", account, m.chat_id);
  // The choice is stored as given; the setting in force for a chat that has none is worked out in
  // handlers::chat_info_reply.
  auto persisting = persist_and_republish(
      *this, account, m.chat_id,
      [account = account, chat = m.chat_id, setting = m.setting](auto pool) {
        return chat_db::set_notification_setting(std::move(pool), account, chat, setting);
      },
      kHandlersLogTarget, std::move(failure));
  co_await std::move(persisting);
}

tessarin_core::models::SettingsPayload ChatStateActor::handle(messages::GetSettings, Context&) {
  return {.success = true, .notifications_suppressed = notifications_suppressed};
}

void ChatStateActor::handle(messages::SetSettingsSuppressed m, Context& ctx) {
  notifications_suppressed = m.suppressed;
  suppression_set_ = true;
  suppression_dirty_ = true;
  // While a task is running the dirty flag is enough: its loop makes another round. The running
  // flag is set before the spawn, so a second message cannot start a second writer.
  if (!suppression_write_running_) {
    suppression_write_running_ = true;
    ctx.spawn(store_suppression_while_dirty());
  }
}

rt::Task<void> ChatStateActor::store_suppression_while_dirty() {
  while (suppression_dirty_) {
    // Cleared before the wait, so a change made during the write sets it again. If true is being
    // stored when false and then true arrive, one more round stores true and the false is never
    // written.
    suppression_dirty_ = false;
    auto storing = store_notifications_suppressed(notifications_suppressed);
    auto stored = co_await std::move(storing);
    if (!stored) {
      base::log::warn(kHandlersLogTarget, "persist notifications suppressed failed: {}",
                      stored.error().to_string());
    }
  }
  // No wait lies between the last test of the dirty flag and this line, so on the actor's context
  // no change can fall between them.
  suppression_write_running_ = false;
}

void ChatStateActor::handle(messages::ReloadChatsFromDb, Context& ctx) {
  if (account.empty()) {
    base::log::warn(kHandlersLogTarget, "chat list reload skipped: no account");
    return;
  }
  base::log::info(kHandlersLogTarget, "reloading the chat list from the database");
  load_and_broadcast_chat_list(ctx);
}

// An empty account makes the account-bound handlers answer empty or do nothing until
// ConnectionChanged names a new one.
void ChatStateActor::handle(messages::ClearChatState, Context&) {
  // The suppression switch is the user's, not the account's: it stays as stored.
  account.clear();
  open_chat.reset();
  presence_by_jid.clear();
  pending_presence.clear();
  muc_join_in_progress = false;
}

void ChatStateActor::handle(tessarin_proto::events::Shutdown, Context& ctx) {
  ctx.stop();
}

void ChatStateActor::load_and_broadcast_chat(Context& ctx, std::string chat_id) {
  if (chat_id.empty() || account.empty()) return;
  // Does not depend on the reread below: if the row cannot be read no ChatUpdated goes out, but
  // the cache write is still requested.
  schedule_snapshot_write(ctx);
  auto reload = [](ChatStateActor& actor, std::string current, std::string id) -> rt::Task<void> {
    auto rereading = reread_chat_state_row(std::move(current), std::move(id));
    auto chat = co_await std::move(rereading);
    if (chat) actor.publish(tessarin_proto::events::ChatUpdated{std::move(*chat)});
  };
  ctx.spawn(reload(*this, account, std::move(chat_id)));
}

void ChatStateActor::load_and_broadcast_chat_list(Context& ctx) {
  if (account.empty()) return;
  auto reload = [](ChatStateActor& actor, Context& context, std::string current) -> rt::Task<void> {
    auto reading = read_chat_state_list(std::move(current));
    auto chats = co_await std::move(reading);
    actor.broadcast_chat_list_reset(context, std::move(chats));
  };
  ctx.spawn(reload(*this, ctx, account));
}

void ChatStateActor::set_closed_state(Context& ctx, std::string chat_id) {
  std::string failure = fmt::format("set_closed_state failed chat={}: ", chat_id);
  ctx.spawn(persist_and_republish(
      *this, account, chat_id,
      [account = account, chat = chat_id](auto pool) {
        return chat_db::set_closed(std::move(pool), account, chat, true);
      },
      kStateLogTarget, std::move(failure)));
}

void ChatStateActor::broadcast_chat_list_reset(Context& ctx, std::vector<XmppChat> chats) {
  if (!account.empty()) {
    auto write = [](std::string current, std::vector<XmppChat> list) -> rt::Task<void> {
      auto writing = cache::write_chat_list_cache(std::move(current), std::move(list));
      auto written = co_await std::move(writing);
      if (!written) {
        base::log::warn(kStateLogTarget, "chat list cache write failed: {}",
                        written.error().to_string());
      }
    };
    // The list is copied here and moved into the event below, so this has to come first. The write
    // is a task of its own, so the event does not wait for the file.
    ctx.spawn(write(account, chats));
  }
  publish(tessarin_proto::events::ChatListReset{std::move(chats)});
}

}  // namespace tessarin_app::chat::state
