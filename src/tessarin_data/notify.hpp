#pragma once

// The content of desktop notifications, and whom a message addresses.

#include <optional>
#include <string>
#include <string_view>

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

// Whether a reply target names the account: its part before the first "/" is the own bare JID
// (not empty), or the whole target equals `candidate`, or its part between the first "/" and
// the next one is the own room nick (not empty). An empty target names no one.
bool reply_to_me(std::string_view target, std::string_view candidate, std::string_view own_bare,
                 std::string_view own_nick);

}  // namespace tessarin_data::notify
