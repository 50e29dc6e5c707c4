#pragma once

// Desktop notifications through the platform's notification service
// (org.freedesktop.Notifications on the session bus), with the Nemo remote actions that
// bring a tap, an inline reply or "Mark as read" back to the application.
//
// Every bus call opens a private session-bus connection, waits at most 5 seconds for the
// reply and drops the connection. post_raw and call block; the operations that keep one
// notification per chat are tasks.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/dbus/value.hpp"
#include "tessarin_data/notify.hpp"

namespace tessarin_data::notify::freedesktop {

inline constexpr std::string_view kService = "org.freedesktop.Notifications";
inline constexpr std::string_view kObjectPath = "/org/freedesktop/Notifications";
inline constexpr std::string_view kInterface = "org.freedesktop.Notifications";
inline constexpr std::chrono::milliseconds kReplyTimeout{5000};
inline constexpr std::string_view kAppIcon =
    "/usr/share/icons/hicolor/128x128/apps/vuzedid-tessarin.png";

// Shows `card`, replacing the notification `replaces_id` (0: none), and gives the id the
// service returned, or the bus library's error.
base::Result<std::uint32_t> post_raw(const NotificationCard& card, std::uint32_t replaces_id);

// Calls `method` on the notification service and gives the reply's arguments.
base::Result<std::vector<dbus::Value>> call(std::string_view method,
                                            const std::vector<dbus::Value>& args);

// The Nemo remote action that calls `method` on the application's notification adaptor
// with the (key, value) argument pairs, each encoded by qvariant_qstring.
std::string remote_action(
    std::string_view method,
    std::initializer_list<std::pair<std::string_view, std::string_view>> args);

// Base64 of the Qt data-stream form of a variant holding the text as a string.
std::string qvariant_qstring(std::string_view text);

using NotificationIds = std::vector<std::uint32_t>;

// The record of which notification the service shows for which chat and message
// (the table sailfish_notifications). Ids are the service's 32-bit notification ids.
class NotificationRecords {
 public:
  virtual ~NotificationRecords() = default;

  // The chat's highest recorded id.
  virtual rt::Task<base::Result<std::optional<std::uint32_t>>> latest_id(std::string chat_id) = 0;
  // Records `new_id` for the chat and message, in one transaction that also drops the
  // chat's other rows and any row that holds `new_id`; gives the dropped ids other than
  // `new_id`, in row order. A failure changes nothing.
  virtual rt::Task<base::Result<NotificationIds>> register_id(std::string chat_id,
                                                              std::uint32_t new_id,
                                                              std::string message_id) = 0;
  virtual rt::Task<base::Result<NotificationIds>> ids_for_chat(std::string chat_id) = 0;
  // The chat's ids whose message id is one of `message_ids`.
  virtual rt::Task<base::Result<NotificationIds>> ids_for_messages(
      std::string chat_id, std::vector<std::string> message_ids) = 0;
  virtual rt::Task<base::Result<NotificationIds>> all_ids() = 0;
  virtual rt::Task<base::Result<void>> delete_id(std::uint32_t id) = 0;
};

// The operations below run every bus call on the blocking pool; a failure of such a worker
// task ends them with "notification D-Bus task panicked: " and the failure. `records` must
// outlive their tasks.

// Posts `card` as the single notification of its chat: it replaces the chat's newest
// recorded notification, the chat's other recorded ones (and a stale row holding the new
// id) are closed and forgotten, and the new id is recorded with the chat and message.
// Nothing is posted when the records cannot be read, and nothing recorded when posting fails.
rt::Task<base::Result<void>> post_managed(NotificationCard card, NotificationRecords& records);
// Closes each notification and forgets its row, in order; stops at the first failure, whose
// id and the later ones stay recorded.
rt::Task<base::Result<void>> close_ids(NotificationIds ids, NotificationRecords& records);
// close_ids over every recorded notification of the chat.
rt::Task<base::Result<void>> clear_chat(std::string chat_id, NotificationRecords& records);
// close_ids over every recorded notification.
rt::Task<base::Result<void>> clear_all_managed(NotificationRecords& records);
// close_ids over the chat's recorded notifications of these messages.
rt::Task<base::Result<void>> clear_messages(std::string chat_id,
                                            std::vector<std::string> message_ids,
                                            NotificationRecords& records);

// The same operations on the application database's table sailfish_notifications, through
// the write pool of db::open; a failure to open it ends them before anything is posted or
// closed.
rt::Task<base::Result<void>> post_managed(NotificationCard card);
rt::Task<base::Result<void>> close_ids(NotificationIds ids);
rt::Task<base::Result<void>> clear_chat(std::string chat_id);
rt::Task<base::Result<void>> clear_all_managed();
rt::Task<base::Result<void>> clear_messages(std::string chat_id,
                                            std::vector<std::string> message_ids);

}  // namespace tessarin_data::notify::freedesktop
