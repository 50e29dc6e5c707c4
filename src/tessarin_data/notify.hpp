#pragma once

// The content of desktop notifications.

#include <optional>
#include <string>

namespace tessarin_data::notify {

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

}  // namespace tessarin_data::notify
