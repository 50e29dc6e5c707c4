/*
 * Gathers received messages and channel posts in a buffer and hands the batch to
 * flush_notifications once a timer, restarted by each new item, has run out. Chats whose unread
 * count falls to zero are gathered in the same way and cleared in one later pass. Handlers change
 * the actor's fields and give coroutines their own values, and the coroutines read settings, post
 * and clear. Requests bound to an account are dropped until a connection event has supplied the
 * own JID. The suppression switch comes from storage and from change events, and a change wins
 * whichever comes first.
 */
#include "tessarin_app/notifications.hpp"

#include <utility>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/notifications/posting.hpp"
#include "tessarin_app/notifications/requests.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/notify.hpp"
#include "tessarin_data/notify/freedesktop.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_app::notifications {

namespace {

namespace events = tessarin_proto::events;
namespace freedesktop = tessarin_data::notify::freedesktop;
using tessarin_core::enums::NotificationSetting;

// The settings switch, read from the settings file on the blocking pool.
rt::Task<bool> notifications_enabled_setting() {
  auto reading =
      rt::spawn_blocking([] { return tessarin_core::settings::notifications_enabled(); });
  co_return co_await std::move(reading);
}

// The actor can handle messages while this read is pending, so the result goes through
// restore_suppression, which can refuse it, and not straight into suppressed_.
rt::Task<void> load_stored_suppression(TessarinNotifications& actor) {
  // The switch the settings page stored, which the chat state actor starts from too.
  auto reading = chat::state::stored_notifications_suppressed();
  const bool stored = co_await std::move(reading);
  actor.restore_suppression(stored);
}

// `suppressed` is none while the stored switch has not been read yet: the flush reads it itself.
rt::Task<void> flush_buffer(std::vector<Notifiable> items, NotificationContext context,
                            std::optional<bool> suppressed) {
  // An empty batch skips both settings reads, because flush_notifications returns at once for it.
  if (!suppressed && !items.empty()) {
    auto reading = chat::state::stored_notifications_suppressed();
    suppressed = co_await std::move(reading);
  }
  // Two switches can drop the batch: the suppression switch and the notifications setting. The
  // second is read only if the first lets the batch through. With a stored suppression of false
  // and notifications disabled, dropped goes from false to true.
  bool dropped = suppressed.value_or(false);
  if (!dropped && !items.empty()) {
    auto reading = notifications_enabled_setting();
    dropped = !co_await std::move(reading);
  }
  // Called for a dropped batch too: flush_notifications then logs how many items it discards.
  auto flushing = flush_notifications(std::move(items), std::move(context), dropped);
  auto flushed = co_await std::move(flushing);
  log_result("could not post notification", flushed);
}

// Takes the set by value, because the coroutine outlives the handler that spawned it. A chat that
// fails is logged and the loop goes on, so one error does not keep the remaining chats from being
// cleared.
rt::Task<void> clear_chats(std::set<std::string> chats) {
  for (const auto& chat : chats) {
    auto clearing = tessarin_data::notify::clear_chat_notification_async(chat);
    auto cleared = co_await std::move(clearing);
    if (!cleared) {
      base::log::debug(kNotificationsLogTarget, "could not clear chat notification: {}",
                       cleared.error().to_string());
    }
  }
}

// The id and the list are the coroutine's own copies, so it does not depend on the event they were
// read from once it has suspended.
rt::Task<void> clear_displayed(std::string chat_id, std::vector<std::string> message_ids) {
  auto clearing = freedesktop::clear_messages(std::move(chat_id), std::move(message_ids));
  auto cleared = co_await std::move(clearing);
  if (!cleared) {
    base::log::debug(kNotificationsLogTarget, "could not clear displayed notifications: {}",
                     cleared.error().to_string());
  }
}

// Just the Never setting takes down what is on screen. For other values the result stays ok and
// log_result prints nothing.
rt::Task<void> apply_chat_setting(std::string chat_id, NotificationSetting setting) {
  base::Result<void> result = base::ok();
  if (setting == NotificationSetting::Never) {
    auto clearing = tessarin_data::notify::clear_chat_notification_async(std::move(chat_id));
    result = co_await std::move(clearing);
  }
  log_result("could not update chat notification setting", result);
}

// Switching suppression on clears the managed notifications. Switching it off does nothing here,
// so those already cleared do not come back.
rt::Task<void> apply_suppression(bool suppressed) {
  base::Result<void> result = base::ok();
  if (suppressed) {
    auto clearing = freedesktop::clear_all_managed();
    result = co_await std::move(clearing);
  }
  log_result("could not update notification setting", result);
}

// The warnings of an alert that is not shown come first; then the alert itself.
rt::Task<void> attention_request(std::string account, events::AttentionRequested event,
                                 bool suppressed) {
  // Both switches are read in one job, which costs a single trip to the blocking pool.
  auto reading = rt::spawn_blocking([] {
    return std::pair(tessarin_core::settings::notifications_enabled(),
                     tessarin_core::settings::attention_enabled());
  });
  const auto [notifications_on, attention_on] = co_await std::move(reading);
  // Tested ahead of the attention switch, so when both are off the log names suppression as the
  // reason.
  if (suppressed || !notifications_on) {
    base::log::warn(kNotificationsLogTarget,
                    "attention from {} ignored because notifications are suppressed",
                    event.chat_id);
    co_return;
  }
  if (!attention_on) {
    base::log::warn(kNotificationsLogTarget,
                    "attention from {} ignored because attention alerts are disabled",
                    event.chat_id);
    co_return;
  }
  // The event is the coroutine's own copy, so its strings can be moved on. A missing body becomes
  // an empty text.
  auto alerting = attention_task(std::move(account), std::move(event.chat_id),
                                 std::move(event.sender_name), event.body.value_or(""));
  co_await std::move(alerting);
}

// Unlike attention_request, this does not return early when notifications are off:
// contact_request_task runs either way and is told the outcome through `enabled`. The settings
// file is read only if suppression has not already decided.
rt::Task<void> subscription_request(std::string account, std::string jid,
                                    std::optional<std::string> nick, bool suppressed) {
  bool enabled = !suppressed;
  if (enabled) {
    auto reading = notifications_enabled_setting();
    enabled = co_await std::move(reading);
  }
  auto requesting =
      contact_request_task(std::move(account), std::move(jid), std::move(nick), enabled);
  co_await std::move(requesting);
}

// A failed send and an answer without success both become none, so the decision treats them alike,
// as a chat without a record.
rt::Task<std::optional<XmppChat>> ask_chat_record(rt::Addr<chat::state::ChatStateActor> chat_state,
                                                  ChatId id) {
  auto asking = chat_state.send(chat::state::messages::GetChatInfo{.chat_id = std::move(id)});
  auto info = co_await std::move(asking);
  if (!info || !info->success) co_return std::nullopt;
  co_return std::move(info->chat);
}

}  // namespace

ChatRecordSource chat_records_from(rt::Addr<chat::state::ChatStateActor> chat_state) {
  // The lambda is no coroutine itself: it passes its captured address by value into
  // ask_chat_record, whose frame then owns a copy. Were the lambda the coroutine, the capture
  // would live in the closure and could be gone by the time the task resumes.
  return [chat_state = std::move(chat_state)](ChatId id) {
    return ask_chat_record(chat_state, std::move(id));
  };
}

void log_result(std::string_view context, const base::Result<void>& result) {
  if (!result)
    base::log::warn(kNotificationsLogTarget, "{}: {}", context, result.error().to_string());
}

void TessarinNotifications::started(Context& ctx) {
  ctx.spawn(load_stored_suppression(*this));
}

void TessarinNotifications::restore_suppression(bool stored) {
  // If a change to true is handled while the stored value is still being read, a stored false that
  // arrives afterwards is ignored here.
  if (suppression_known_) return;
  suppressed_ = stored;
  suppression_known_ = true;
}

// A flush that is already running keeps the source it was given, as context() copies it.
void TessarinNotifications::handle(SetChatStateForNotifications m, Context&) {
  chat_state_ = std::move(m.chat_state);
}

// The actor keeps no copy of the new setting. Later decisions read it from the chat's record.
void TessarinNotifications::handle(ChatNotificationSettingChanged m, Context& ctx) {
  start_counter_timer(ctx);
  ctx.spawn(apply_chat_setting(std::move(m.chat_id), m.setting));
}

void TessarinNotifications::handle(NotificationsSuppressionChanged m, Context& ctx) {
  suppressed_ = m.suppressed;
  // Marks the value as settled, so that a stored value still being read cannot overwrite it.
  suppression_known_ = true;
  start_counter_timer(ctx);
  ctx.spawn(apply_suppression(m.suppressed));
}

void TessarinNotifications::handle(FlushBufferedNotifications, Context& ctx) {
  // The timer has fired, so its handle is let go and the next item starts a new one without
  // aborting this one.
  buffer_timer_.reset();
  std::vector<Notifiable> items = std::move(buffer_);
  // A moved-from vector is valid but its content is unspecified. Clearing it guarantees that items
  // queued during the flush start from an empty buffer.
  buffer_.clear();
  // None is not the same as false here: it tells flush_buffer to read the stored switch before it
  // decides.
  std::optional<bool> suppressed;
  if (suppression_known_) suppressed = suppressed_;
  ctx.spawn(flush_buffer(std::move(items), context(), suppressed));
}

void TessarinNotifications::handle(FlushUnreadCounter, Context&) {
  // No badge or counter is published from here: the timer only marks that one was due.
  counter_timer_.reset();
}

void TessarinNotifications::handle(FlushClearNotifications, Context& ctx) {
  clear_timer_.reset();
  std::set<std::string> chats = std::move(chats_to_clear_);
  // As with the buffer, the clear gives the moved-from set a known empty state for the next round.
  chats_to_clear_.clear();
  ctx.spawn(clear_chats(std::move(chats)));
}

// Items still in the buffer are not posted at shutdown, because the timer that would flush them is
// aborted.
void TessarinNotifications::handle(tessarin_proto::events::Shutdown, Context& ctx) {
  if (buffer_timer_) buffer_timer_->abort();
  if (counter_timer_) counter_timer_->abort();
  buffer_timer_.reset();
  counter_timer_.reset();
  ctx.stop();
}

void TessarinNotifications::handle(tessarin_proto::events::EventReceived m, Context& ctx) {
  const events::AppEvent& event = *m.event;
  if (const auto* changed = event.get_if<events::ConnectionChanged>()) {
    // Losing the connection empties both JIDs, which makes the account-bound branches below return
    // early. A connected event with an empty JID leaves the earlier values in place.
    if (!changed->connected) {
      own_jid_.clear();
      own_bare_jid_.clear();
    } else if (!changed->jid.empty()) {
      own_jid_ = changed->jid;
      // Cuts off the resource: for "a@b/c" find gives 3 and the result is "a@b". Without a slash
      // find gives npos and substr keeps the whole text.
      own_bare_jid_ = changed->jid.substr(0, changed->jid.find('/'));
    }
  } else if (const auto* received = event.get_if<events::MessageReceived>()) {
    // Own messages and archive replays stay out of the buffer. Notification messages in the next
    // branch skip this test, though notification_for_message still refuses outgoing ones.
    if (!received->message.is_outgoing && !received->message.is_from_archive) {
      handle_notification(received->message, ctx);
    }
  } else if (const auto* notice = event.get_if<events::NotificationMessage>()) {
    handle_notification(notice->message, ctx);
  } else if (const auto* unread = event.get_if<events::ChatUnreadCountUpdated>()) {
    clear_when_read(unread->chat_id, unread->unread_count, ctx);
  } else if (const auto* updated = event.get_if<events::ChatUpdated>()) {
    clear_when_read(updated->chat.id.str(), updated->chat.unread_count, ctx);
  } else if (const auto* displayed = event.get_if<events::DisplayedBoundaryApplied>()) {
    rt::spawn_detached(ctx.executor(),
                       clear_displayed(displayed->chat_id, displayed->affected_message_ids));
  } else if (const auto* suppression = event.get_if<events::NotificationsSuppressedChanged>()) {
    suppressed_ = suppression->suppressed;
    suppression_known_ = true;
  } else if (const auto* request = event.get_if<events::SubscriptionRequested>()) {
    if (own_bare_jid_.empty()) return;
    rt::spawn_detached(ctx.executor(), subscription_request(own_bare_jid_, request->jid,
                                                            request->nick, suppressed_));
  } else if (const auto* attention = event.get_if<events::AttentionRequested>()) {
    if (own_bare_jid_.empty()) return;
    rt::spawn_detached(ctx.executor(), attention_request(own_bare_jid_, *attention, suppressed_));
  } else if (const auto* approved = event.get_if<events::SubscriptionApproved>()) {
    // Approval and revocation lead to the same task, with the account and the contact's JID.
    if (own_bare_jid_.empty()) return;
    rt::spawn_detached(ctx.executor(), subscription_answered_task(own_bare_jid_, approved->jid));
  } else if (const auto* revoked = event.get_if<events::SubscriptionRevoked>()) {
    if (own_bare_jid_.empty()) return;
    rt::spawn_detached(ctx.executor(), subscription_answered_task(own_bare_jid_, revoked->jid));
  } else if (const auto* post = event.get_if<events::ChannelPostPublished>()) {
    // Channel posts share the buffer with messages, so a post also puts off the flush of messages
    // already waiting. The counter timer is left alone.
    buffer_.emplace_back(post->notice);
    base::log::debug(kNotificationsLogTarget, "notify: queued channel post channel={}",
                     post->notice.channel_id);
    start_buffer_timer(ctx);
  }
}

void TessarinNotifications::handle_notification(XmppMessage message, Context& ctx) {
  // Logged before the move below, which empties the message this line reads.
  base::log::debug(kNotificationsLogTarget, "notify: queued chat={} outgoing={} archive={}",
                   message.chat_id.str(), message.is_outgoing, message.is_from_archive);
  buffer_.emplace_back(std::move(message));
  start_counter_timer(ctx);
  start_buffer_timer(ctx);
}

// Returns copies, so a running flush keeps the JIDs it started with even if a disconnect empties
// the fields meanwhile.
NotificationContext TessarinNotifications::context() const {
  return NotificationContext{
      .own_jid = own_jid_, .own_bare_jid = own_bare_jid_, .chat_state = chat_state_};
}

void TessarinNotifications::clear_when_read(std::string chat_id, std::int64_t unread_count,
                                            Context& ctx) {
  start_counter_timer(ctx);
  if (unread_count > 0) return;
  // The set folds repeated zero counts for one chat into a single clear.
  chats_to_clear_.insert(std::move(chat_id));
  start_clear_timer(ctx);
}

namespace {
// Cancels the scheduled flush of the same kind and schedules it anew.
template <class Flush>
void restart_notification_timer(std::optional<rt::AbortHandle>& timer, rt::Duration delay,
                                rt::Context<TessarinNotifications>& ctx) {
  // Restarting makes the delay count from the latest event. With the 1500 ms buffer delay, items
  // at 0 ms and 1000 ms are flushed together at 2500 ms. Without the abort, the earlier timer
  // would also fire, at 1500 ms.
  if (timer) timer->abort();
  timer = ctx.run_later(
      delay, [](TessarinNotifications& actor, rt::Context<TessarinNotifications>& context) {
        // Calls the handler directly with an empty message, so a timer and a sent flush message
        // run the same code.
        actor.handle(Flush{}, context);
      });
}
}  // namespace

void TessarinNotifications::start_buffer_timer(Context& ctx) {
  restart_notification_timer<FlushBufferedNotifications>(buffer_timer_, kBufferFlushDelay, ctx);
}

void TessarinNotifications::start_counter_timer(Context& ctx) {
  restart_notification_timer<FlushUnreadCounter>(counter_timer_, kCounterFlushDelay, ctx);
}

void TessarinNotifications::start_clear_timer(Context& ctx) {
  restart_notification_timer<FlushClearNotifications>(clear_timer_, kClearFlushDelay, ctx);
}

}  // namespace tessarin_app::notifications
