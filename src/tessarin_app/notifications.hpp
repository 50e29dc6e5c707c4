#pragma once

// The notifications actor: turns application events into desktop notifications and takes them
// back when they are no longer wanted. Module tessarin_app::notifications.
//
//   auto notifications = rt::start<TessarinNotifications>(system_executor);
//   bus.do_send(SubscribeEvents<TessarinNotifications>{notifications});
//   notifications.do_send(SetChatStateForNotifications{chat_records});
//
// Received messages and channel posts are buffered and decided and posted together 1.5 s after
// the last of them (notifications/posting.hpp), one card per chat. A chat whose unread count
// reaches 0 loses its notification 250 ms after the last such event; the messages of a displayed
// boundary lose theirs at once. Contact requests and attention alerts raise notices of their own
// (notifications/requests.hpp). Background work is logged and dropped, never retried.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/notifications/decision.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::chat::state {
class ChatStateActor;
}  // namespace tessarin_app::chat::state

namespace tessarin_app::notifications {

inline constexpr std::chrono::milliseconds kBufferFlushDelay{1500};
inline constexpr std::chrono::milliseconds kCounterFlushDelay{250};
inline constexpr std::chrono::milliseconds kClearFlushDelay{250};

// A chat's record as the chat state actor answers GetChatInfo: none when the chat is unknown or
// the actor does not answer.
ChatRecordSource chat_records_from(rt::Addr<chat::state::ChatStateActor> chat_state);

// Gives the actor the way to the chat state actor's records.
struct SetChatStateForNotifications {
  ChatRecordSource chat_state;
};

// A chat's notification setting was stored.
struct ChatNotificationSettingChanged {
  std::string chat_id;
  tessarin_core::enums::NotificationSetting setting =
      tessarin_core::enums::NotificationSetting::Always;
};

// The global suppression switch was stored.
struct NotificationsSuppressionChanged {
  bool suppressed = false;
};

// The actor's own timers.
struct FlushBufferedNotifications {};
struct FlushUnreadCounter {};
struct FlushClearNotifications {};

class TessarinNotifications : public rt::Actor<TessarinNotifications> {
 public:
  // Reads the stored suppression switch.
  void started(Context& ctx);

  void handle(SetChatStateForNotifications m, Context& ctx);
  void handle(ChatNotificationSettingChanged m, Context& ctx);
  void handle(NotificationsSuppressionChanged m, Context& ctx);
  void handle(FlushBufferedNotifications m, Context& ctx);
  void handle(FlushUnreadCounter m, Context& ctx);
  void handle(FlushClearNotifications m, Context& ctx);
  void handle(tessarin_proto::events::Shutdown m, Context& ctx);
  void handle(tessarin_proto::events::EventReceived m, Context& ctx);

  // Queues a received message for the next buffer flush.
  void handle_notification(XmppMessage message, Context& ctx);

  // The stored suppression switch, read at start; a change that arrived before wins.
  void restore_suppression(bool stored);

 private:
  NotificationContext context() const;
  void start_buffer_timer(Context& ctx);
  void start_counter_timer(Context& ctx);
  void start_clear_timer(Context& ctx);
  void clear_when_read(std::string chat_id, std::int64_t unread_count, Context& ctx);

  std::optional<rt::AbortHandle> buffer_timer_;
  std::optional<rt::AbortHandle> counter_timer_;
  std::optional<rt::AbortHandle> clear_timer_;
  std::set<std::string> chats_to_clear_;
  std::vector<Notifiable> buffer_;
  std::string own_jid_;
  std::string own_bare_jid_;
  ChatRecordSource chat_state_;
  bool suppressed_ = false;
  // The stored switch was read, or a change arrived first (which wins over the stored one).
  bool suppression_known_ = false;
};

// Reports a failed background step at warning level as the context, ": " and the error.
void log_result(std::string_view context, const base::Result<void>& result);

}  // namespace tessarin_app::notifications
